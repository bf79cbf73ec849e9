/*
 * Starts the agent of one user session and serves until its servant returns. agent_main first
 * handles the two cases that need no agent, then calls run_agent, which takes the bus name, the
 * session lock and the graphical leader's display settings in that order before it serves.
 * Exceptions from these steps end in agent_main, which logs them and returns a failure status.
 * Beside the servant, a watch on the session's properties logs its state after changes;
 * on_session_changed and log_session_state_once share the counter session_changes for this.
 */
#include "daemon/agents/agent_main.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "daemon/agents/proxy_handler.h"
#include "daemon/agents/proxy_version.h"
#include "daemon/callers/gui_leader.h"
#include "daemon/callers/proc_readers.h"
#include "daemon/client/safe_id.h"
#include "daemon/entry/exit_status.h"
#include "daemon/install/installation.h"
#include "daemon/install/service_installer.h"
#include "daemon/logind/sdbus_helper.h"
#include "daemon/os/os_sys.h"
#include "daemon/site_error.h"
#include "foundation/base/clock.h"
#include "foundation/base/exception.h"
#include "foundation/fs/lock_file.h"
#include "foundation/log/log.h"
#include "foundation/task/scheduler_pool.h"
#include "foundation/task/task.h"
#include "foundation/task/timed_task.h"
#include "foundation/text/format.h"

namespace daemon_impl {

namespace {

const tarq::log_ctx agent_log("agent");
const tarq::log_ctx sdbus_log("sdbus");

constexpr int site_no_user_bus = 329;
constexpr int site_no_service_name = 336;
constexpr int64_t session_watch_debounce_ms = 500;

// Owning the name on the session bus ends the activation that started us; the
// connection stays open for the life of the process.
void own_bus_name(sdbus_helper& sd) {
    // Set only once the name is ours, so a call after a failure tries again and one after success
    // does nothing.
    static sd_bus* user_bus = nullptr;
    if (user_bus) return;
    sd_bus* bus = nullptr;
    if (sd.functions().sd_bus_open_user(&bus) < 0)
        throw site_error("cannot open user bus", site_no_user_bus);
    const std::string name = daemon_service::dbus_service_name();
    // Flags of 0 neither queue for the name nor replace its owner. A name already taken gives
    // -EEXIST, logged as 17.
    const int rc = sd.functions().sd_bus_request_name(bus, name.c_str(), 0);
    if (rc < 0) {
        TARQ_LOG(agent_log, "cannot acquire service name: %1%", -rc);
        throw site_error("cannot acquire service name", site_no_service_name);
    }
    user_bus = bus;
}

// The session's runtime folder when it is a real folder of our own that only
// we may write; else "/tmp". Another user must not be able to place the lock.
std::string lock_folder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat st {};
    // lstat does not follow a link, so a symbolic link fails the folder test. Mode 0700 passes;
    // 0770 fails on the group's write bit.
    if (runtime && runtime[0] == '/' && ::lstat(runtime, &st) == 0 && S_ISDIR(st.st_mode) &&
        st.st_uid == ::getuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
        return runtime;
    return "/tmp";
}

// A missing variable and an empty one look the same to the caller.
std::string value_of(const std::map<std::string, std::string>& env, const char* name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
}

// The graphical leader's display settings become ours, and so our commands'.
void take_display_settings(const std::map<std::string, std::string>& leader_env) {
    for (const char* name : {"DISPLAY", "XAUTHORITY"}) {
        const std::string wanted = value_of(leader_env, name);
        const char* own = std::getenv(name);
        // A setting the leader lacks leaves our own value in place instead of clearing it.
        if (wanted.empty() || wanted == (own ? own : "")) continue;
        TARQ_LOG(agent_log, "set env: %1%", std::string(name));
        ::setenv(name, wanted.c_str(), 1);
    }
}

// Signals counted since the last state read began; above zero, a read is already scheduled.
std::atomic<int32_t> session_changes{0};

void log_session_state_once(sdbus_helper* sd) {
    // Reset before the read, so that a change arriving during it schedules another. Reset
    // afterwards, that change would be lost.
    session_changes.store(0);
    try {
        sd->log_session_state();
    } catch (const tarq::exception& e) {
        TARQ_LOG(sdbus_log, "cannot read session state: %1%", e.message());
    }
}

// Each burst of signals is handled once, a little after its first signal.
int on_session_changed(sd_bus_message*, void* userdata, sd_bus_error*) {
    // Only the signal that finds 0 schedules a read. Signals at 0, 100 and 400 ms thus give one
    // read, due at 500 ms.
    if (session_changes.fetch_add(1) != 0) return 0;
    auto* sd = static_cast<sdbus_helper*>(userdata);
    struct unit {
        static void run(void* p) { log_session_state_once(static_cast<sdbus_helper*>(p)); }
        static void release(void*) {}
    };
    try {
        tarq::schedule_task_on(nullptr, tarq::relative_time() + session_watch_debounce_ms,
                               tarq::timer_once_at, os_queue(), {&unit::run, &unit::release, sd});
    } catch (...) {
        // Without this reset the counter would stay above zero with nothing scheduled, and every
        // later signal would be ignored. The exception stops here because the caller is a C
        // library.
        session_changes.store(0);
    }
    return 0;
}

void watch_own_session() {
    tarq::refc_obj<sdbus_helper> sd = sdbus_helper::shared();
    const std::string id = find_user_session(*sd, ::getpid());
    // Without a session, or without the bus connection below, the function just returns and the
    // agent serves without the watch.
    if (id.empty()) return;
    TARQ_LOG(sdbus_log, "starting %1% ...", id);
    const session_ref session = sd->get_session(id);
    sd->set_watched_session(session);
    if (!sd->open_watch_connection()) {
        TARQ_LOG(sdbus_log, "cannot open system bus for daemon sdbus err: %1%", tarq::errno_text());
        return;
    }
    TARQ_LOG(sdbus_log, "waiting for %1% ...", session.path);
    // The match is added on the watch connection before the event loop starts on a pool thread.
    sd->match_properties_changed(session.path, &on_session_changed);
    // The loop's task keeps the access object alive.
    tarq::post_task(sdbus_log, tarq::scheduler_pool(), [sd] { sd->event_loop(); });
}

int32_t run_agent(std::unique_ptr<tarq::lock_file>& lock) {
    sdbus_helper& sd = sdbus_helper::instance();
    own_bus_name(sd);

    const std::string session_id = find_user_session(sd, ::getpid());
    // The id becomes part of the lock's file name, so it is checked before any path is built from
    // it.
    if (!daemon_client::is_safe_id(session_id)) throw tarq::exception("cannot find session");

    // Stored in the caller's pointer, so the lock outlives this function. It keeps a second agent
    // out of the same session.
    lock = std::make_unique<tarq::lock_file>(agent_lock_path(session_id));
    if (!lock->is_locked()) throw tarq::exception("cannot lock agent in this session");

    const session_desc session = sd.session_info(sd.get_session(session_id));
    const run_user user(session.user);
    // Zero means that no leader is known. The number found here goes as text into the search for
    // the graphical leader.
    const uint32_t leader = sd.get_leader({session.id, session.path});
    if (leader == 0) throw tarq::exception("cannot find leader");
    TARQ_LOG(agent_log, "session leader: %1%", leader);
    const std::string gui_leader = find_gui_leader(session.id, user, std::to_string(leader));
    if (gui_leader.empty()) throw tarq::exception("cannot find gui leader");
    TARQ_LOG(agent_log, "gui leader: %1%", gui_leader);
    // Done before this function posts its background tasks, since setenv must not race with getenv
    // in another thread.
    take_display_settings(read_process_environment(gui_leader));

    watch_own_session();

    tarq::refc_obj<proxy_handler_console> servant = make_servant(session_id);
    // Posted first because run() occupies this thread until the agent ends. The captured reference
    // keeps the servant alive for the waiting task.
    tarq::post_task(agent_log, tarq::scheduler_pool(), [servant] { servant->wait_started(); });
    servant->run();
    TARQ_LOG(agent_log, "exit");
    return daemon_exit::ok;
}

} // namespace

std::string agent_lock_path(const std::string& session_id) {
    // For session "3" the file name is the service name followed by ".3.lock", so each session has
    // its own lock.
    return lock_folder() + "/" + daemon_service::dbus_service_name() + "." + session_id + ".lock";
}

int32_t agent_main() {
    if (!daemon_service::installation::get().is_v2_enabled()) {
        TARQ_LOG(agent_log, "agent proxy v2 not enabled");
        return daemon_exit::agent_v2_off;
    }
    if (print_proxy_version()) return daemon_exit::proxy_version_printed;

    // Declared outside the try block, so the lock is held until agent_main returns, also while an
    // error is logged.
    std::unique_ptr<tarq::lock_file> lock;
    try {
        return run_agent(lock);
    } catch (const tarq::exception& e) {
        TARQ_LOG(agent_log, "error: %1% (%2%)", e.message(), tarq::int_to_hex(errno));
    } catch (...) {
        TARQ_LOG(agent_log, "error: %1% (%2%)", std::string("NA"), tarq::int_to_hex(errno));
    }
    // Reached only after one of the handlers above; a normal end returns the status of run_agent.
    return daemon_exit::agent_start_failed;
}

} // namespace daemon_impl
