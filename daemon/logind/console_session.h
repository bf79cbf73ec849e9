// The console: the graphical session that owns seat0, read from logind and
// followed through seat0's PropertiesChanged signals. Handling runs on
// os_queue, never on the event loop's thread, so the stored console needs no
// lock beyond the access object's own.
#pragma once

#include <cstdint>

#include "daemon/logind/sdbus_helper.h"

namespace daemon_impl {

// A burst of seat0 signals is handled once, this long after its first signal.
inline constexpr int64_t console_debounce_ms = 1500;
// While seat0 has no usable console the handling is repeated this often.
inline constexpr int64_t console_retry_ms = 5000;

// seat0's active session, which must be an active X11 session of seat0 that
// logind knows under the same id and path.
session_ref read_active_session(sdbus_helper& sd);
// read_active_session completed with the session's user name.
session_desc read_active_console(sdbus_helper& sd);

// The change handler: a new console is stored and handed to the console
// monitor; a failure schedules the handling again.
void on_active_session_changed(sdbus_helper& sd);

// The signal entry on seat0 (user data: the access object): only schedules.
int on_seat0_signal(sd_bus_message* message, void* userdata, sd_bus_error* error);

// Schedules handler(sd) on os_queue delay_ms from now unless a handling is
// already pending; the handler clears the pending mark as its first step.
void schedule_debounced(sdbus_helper& sd, int64_t delay_ms, void (*handler)(sdbus_helper&));

} // namespace daemon_impl
