// Set-up of the desktop-sharing plug-in in the host, once per process.
#pragma once

namespace desktop {

// Registers the plug-in-wide "monitors" callback, the object counters and the
// session type "desktop" with its factory and descriptor.
void plugin_init();

} // namespace desktop
