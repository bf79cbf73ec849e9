// The plug-in's registration with the host after the foundation started:
// its object counters, the session type "file_transfer" and the destination
// folder watcher.
#pragma once

namespace ft {

void register_plugin();

} // namespace ft
