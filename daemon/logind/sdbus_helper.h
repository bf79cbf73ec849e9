// logind over the D-Bus system bus, through a libsystemd found in the dynamic
// linker's cache and loaded at first use; without it the daemon still runs and
// every use of sessions fails.
//
// Two connections: the call connection serves method calls and property reads
// from any thread, one call at a time under call_mutex_; the watch connection
// carries only the seat0 signal match and is used by the event loop's thread
// alone once the match is made.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/logind/sd_bus_api.h"
#include "foundation/base/refcount.h"

namespace tarq {
class auto_lib;
}

namespace daemon_impl {

struct session_ref {
    std::string id;
    std::string path;
    bool operator==(const session_ref&) const = default;
};

struct session_desc {
    std::string id;
    std::string path;
    std::string user;
};

// The absolute paths in "ldconfig -p" output naming libsystemd, in order.
std::vector<std::string> libsystemd_candidates(const std::string& ldconfig_output);

class sdbus_helper : public tarq::refc_obj_class {
  public:
    sdbus_helper();
    ~sdbus_helper() override;

    // The process-wide object, its library loaded and its call connection
    // open; a failure leaves none, and the next use tries again.
    static sdbus_helper& instance();
    static tarq::refc_obj<sdbus_helper> shared();

    // Loads libsystemd and resolves every function; once per object.
    void load();
    // The first of candidates that loads with every function.
    void load_from(const std::vector<std::string>& candidates);
    const sd_bus_functions& functions() const { return fn_; }

    session_ref get_session(const std::string& session_id);
    // Reads one "(so)" from message.
    session_ref read_session_ref(sd_bus_message* message);
    std::string get_string_property(const session_ref& session, const char* name);
    bool get_bool_property(const session_ref& session, const char* name);
    uint32_t get_leader(const session_ref& session);
    session_desc session_info(const session_ref& session);
    // seat0's "ActiveSession"; "cannot read seat" (417) when logind does not answer.
    session_ref active_session_of_seat0();
    // A "(so)" property of a session, such as its "Seat"; "cannot read
    // property session" (597) when unreadable.
    session_ref get_ref_property(const session_ref& session, const char* name);

    // Seat-watch state: the active console session and the watched session.
    session_desc active_session() const;
    void set_active_session(const session_desc& session);
    void set_watched_session(const session_ref& session);
    void log_session_state();

    // Debounce of signal bursts: true for the first mark since the last
    // clear, when the caller schedules the handling; the handler clears first.
    bool mark_pending() { return pending_.fetch_add(1) == 0; }
    void clear_pending() { pending_.store(0); }

    // On the watch connection, which must be open. The handler gets this
    // object as user data and is called once at once with no message.
    bool match_properties_changed(const std::string& object_path, sd_bus_message_handler_t handler);
    // Dispatches the watch connection until it fails.
    void event_loop();

    // Opens the watch connection; false when the system bus cannot be reached.
    bool open_watch_connection();
    bool has_watch_connection() const;

  private:
    // Every call on the call connection holds call_mutex_ from the call to the
    // release of its reply.
    struct reply;
    reply get_property(const session_ref& session, const char* interface, const char* name,
                       const char* signature);
    void open_call_connection();

    std::unique_ptr<tarq::auto_lib> lib_;
    sd_bus_functions fn_{};
    std::mutex call_mutex_;
    sd_bus* call_ = nullptr;
    sd_bus* watch_ = nullptr;
    mutable std::mutex state_mutex_;
    session_desc active_;
    std::atomic<int32_t> pending_{0};
    session_ref watched_;
};

// logind's type of the session is "x11".
bool is_x11_session(sdbus_helper& sd, const std::string& session_id);
// The logind session of pid, else the user's last active or online X11
// session, else the X11 session named by pid's environment; an empty
// failure when none fits.
std::string find_user_session(sdbus_helper& sd, pid_t pid);
std::string session_of_pid(pid_t pid);
// The first two of those, which logind alone decides, for process pid of uid.
std::string logind_session_of(sdbus_helper& sd, pid_t pid, uid_t uid);

} // namespace daemon_impl
