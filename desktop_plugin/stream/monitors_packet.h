// "my_monitors": this side's monitors as the peer learns them at a streaming
// start, and the peer's list as this side publishes it ("monitors" on the
// session's "desktop" node).
#pragma once

#include <vector>

#include "linux/get_monitors.h"

class netbuf;

namespace desktop {

class socket_session;

// The whole "my_monitors" command; with_names adds the monitor names.
netbuf my_monitors_packet(const std::vector<vask_linux::monitor_entry>& monitors, bool with_names);
// The peer's "my_monitors" arguments (the name already popped): kept in the
// capability record and published as "monitors".
void receive_my_monitors(socket_session& session, netbuf& packet);

} // namespace desktop
