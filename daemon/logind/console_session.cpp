/*
 * Follows the active session of seat0 and passes its id to os_sys_console. A seat signal sets a
 * pending mark and posts one delayed task to os_queue; the task clears the mark, reads and checks
 * the session, and acts only if it differs from the stored one. A failed read schedules another
 * attempt.
 */
#include "daemon/logind/console_session.h"

#include "daemon/console/os_sys_console.h"
#include "daemon/os/os_sys.h"
#include "daemon/site_error.h"
#include "foundation/base/exception.h"
#include "foundation/log/log.h"
#include "foundation/task/sequence_checker.h"

namespace daemon_impl {

namespace {

const tarq::log_ctx console_log("sdbus_console");
const tarq::log_ctx sdbus_log("sdbus");

constexpr const char* console_seat = "seat0";
// Each check below throws its own number, so an error tells which of them failed.
constexpr int site_not_active = 426;
constexpr int site_not_x11 = 433;
constexpr int site_id_mismatch = 442;
constexpr int site_object_mismatch = 451;
constexpr int site_other_seat = 459;

bool same_session(const session_desc& a, const session_desc& b) {
    // The user and path count too, so a session that reuses an old id is still seen as new.
    return a.id == b.id && a.path == b.path && a.user == b.user;
}

} // namespace

session_ref read_active_session(sdbus_helper& sd) {
    const session_ref active = sd.active_session_of_seat0();
    TARQ_LOG(console_log, "console %1%,%2%", active.id, active.path);

    const std::string state = sd.get_string_property(active, "State");
    if (state != "active") {
        TARQ_LOG(console_log, "session active:%3% - %1%, %2%", active.id, active.path, state);
        throw site_error("session invalid", site_not_active);
    }
    const std::string type = sd.get_string_property(active, "Type");
    if (type != "x11") {
        TARQ_LOG(console_log, "session invalid:%3% - %1%, %2%", active.id, active.path, type);
        throw site_error("session invalid - switch to X11", site_not_x11);
    }
    const std::string id = sd.get_string_property(active, "Id");
    if (id != active.id) {
        TARQ_LOG(console_log, "session id:%3% invalid - %1%, %2%", active.id, active.path, id);
        throw site_error("session invalid", site_id_mismatch);
    }
    // Looks the session up again by its id; the result has to equal the reference that the seat
    // gave.
    if (!(sd.get_session(active.id) == active)) {
        TARQ_LOG(console_log, "session sid obj dont match");
        throw site_error("session invalid", site_object_mismatch);
    }
    const session_ref seat = sd.get_ref_property(active, "Seat");
    if (seat.id != console_seat) {
        TARQ_LOG(console_log, "session seat:%3% - %1%, %2%", active.id, active.path, seat.id);
        throw site_error("session invalid", site_other_seat);
    }
    return active;
}

session_desc read_active_console(sdbus_helper& sd) {
    return sd.session_info(read_active_session(sd));
}

void on_active_session_changed(sdbus_helper& sd) {
    TARQ_CHECK_ON(os_queue());
    // Cleared before the read, so that a signal arriving meanwhile schedules a new run, and so
    // that the retry below can set the mark again.
    sd.clear_pending();
    session_desc now;
    try {
        now = read_active_console(sd);
    } catch (...) {
        schedule_debounced(sd, console_retry_ms, &on_active_session_changed);
        // In a scheduled run the task's own handler catches and logs this; a direct caller
        // receives it.
        throw;
    }
    if (same_session(now, sd.active_session())) {
        TARQ_LOG(sdbus_log, "session same");
        return;
    }
    TARQ_LOG(sdbus_log, "new active session info: [%1%, %2%, %3%]", now.id, now.path, now.user);
    sd.set_active_session(now);
    os_sys_console::instance().set_console(now.id);
}

// Called from the C library sd-bus, so no exception may leave it. userdata has to be the
// sdbus_helper itself, as the cast is unchecked.
int on_seat0_signal(sd_bus_message*, void* userdata, sd_bus_error*) {
    try {
        schedule_debounced(*static_cast<sdbus_helper*>(userdata), console_debounce_ms,
                           &on_active_session_changed);
    } catch (const tarq::exception& e) {
        TARQ_LOG(sdbus_log, "cannot schedule: %1%", e.message());
    } catch (...) {
        TARQ_LOG(sdbus_log, "cannot schedule");
    }
    return 0;
}

void schedule_debounced(sdbus_helper& sd, int64_t delay_ms, void (*handler)(sdbus_helper&)) {
    // The first signal starts the delay and later ones neither extend it nor add a task: three
    // signals within one delay give one run. The handler has to clear the mark, or no later call
    // would schedule anything.
    if (!sd.mark_pending()) return;
    // The task copies this reference, which keeps the helper alive until the handler has run.
    const tarq::refc_obj<sdbus_helper> keep(&sd);
    try {
        post_delayed(os_queue(), delay_ms, [keep, handler] {
            try {
                handler(*keep);
            } catch (const tarq::exception& e) {
                TARQ_LOG(sdbus_log, "error: %1%", e.message());
            } catch (...) {
                TARQ_LOG(sdbus_log, "error: NA");
            }
        });
    } catch (...) {
        // Nothing will clear the mark: let the next signal try again.
        sd.clear_pending();
        throw;
    }
}

} // namespace daemon_impl
