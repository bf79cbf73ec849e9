// X connections that survive their server. Xlib ends the whole process when
// the server of a connection goes away (log-out, a crashed or restarted
// server); a connection opened here is marked lost instead, its calls fail
// from then on, and its owner ends its own work when it sees the mark.
#pragma once

typedef struct _XDisplay Display;

namespace vask_linux {

// XOpenDisplay of the default display with the lost-server exit handler; null on failure.
Display* open_display();
// Installs the exit handler on a connection opened elsewhere.
void guard_display(Display* display);
// True once the connection's server went away.
bool display_lost(Display* display);
// XCloseDisplay; of a lost connection only its
// descriptor is closed, since Xlib calls on it may never return.
void close_display(Display* display);

} // namespace vask_linux
