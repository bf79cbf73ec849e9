/*
 * Runs commands in user sessions by handing them to the session's agent, which is started first if
 * it is not there. A request is bundled with a new proc_ctrl and posted to os_queue, where run_
 * looks up the session and its agent; without an agent it waits for a start and then runs once
 * more. Attaching to a process that already runs takes a separate path, which works out the
 * session and has the proc_ctrl watch the pid. The lookups, the pending starts and the handover
 * happen in tasks on os_queue, one after another.
 */
#include "daemon/os/os_sys_impl_v2.h"

#include <signal.h>

#include <atomic>
#include <cerrno>

#include "daemon/agents/agent_registry.h"
#include "daemon/agents/proxy_service.h"
#include "daemon/callers/pipe_info.h"
#include "daemon/callers/proc_readers.h"
#include "daemon/console/os_sys_console.h"
#include "daemon/flags.h"
#include "daemon/logind/console_session.h"
#include "daemon/os/agent_start.h"
#include "daemon/os/os_fs.h"
#include "daemon/os/proc_ctrl.h"
#include "foundation/base/exception.h"
#include "foundation/log/log.h"
#include "foundation/task/task.h"

namespace daemon_impl {

namespace {

const tarq::log_ctx running_log("running");
constexpr const char* console_name = "console";
constexpr const char* invalid_session = "invalid";

// A connection of the agent registry, as this layer hands it commands.
class registry_agent final : public session_agent {
  public:
    explicit registry_agent(tarq::refc_obj<proxy_service> connection)
        : connection_(std::move(connection)) {}
    tarq::refc_obj<os_proc_ctrl> run_control(const tarq::refc_obj<os_proc_cb>& callbacks,
                                             const options_map& options, const std::string& binary,
                                             const std::vector<std::string>& args) override {
        return connection_->run_control(callbacks, options, binary, args);
    }

  private:
    tarq::refc_obj<proxy_service> connection_;
};

class registry_directory final : public agent_directory {
  public:
    tarq::refc_obj<session_agent> find_agent(const std::string& session) override {
        tarq::refc_obj<proxy_service> connection = agent_registry::current().find_agent(session);
        // A null result tells run_ that the session has no agent yet.
        if (!connection) return {};
        return tarq::refc_obj<session_agent>(new registry_agent(std::move(connection)));
    }
};

registry_directory built_in_directory;
std::atomic<agent_directory*> directory{&built_in_directory};

// A missing option and an empty one look the same to the caller.
std::string value_of(const options_map& options, const char* name) {
    const auto it = options.find(name);
    return it == options.end() ? std::string() : it->second;
}

// "session" empty or "console": the console of seat0; else logind's session of that id.
session_desc target_session(const options_map& options) {
    sdbus_helper& sd = sdbus_helper::instance();
    const std::string id = value_of(options, "session");
    if (id.empty() || id == console_name) return read_active_console(sd);
    return sd.session_info(sd.get_session(id));
}

// Copied by value into the queued tasks, as the caller's arguments may be gone when they run. The
// copies share one control, so a terminate reaches the request whichever copy is at work.
struct request {
    tarq::refc_obj<proc_ctrl> control;
    options_map options;
    std::string binary;
    std::vector<std::string> args;
};

// Declared ahead because run_ and wait_for_agent_start call each other. may_start_agent is what
// ends that cycle.
void run_(const request& r, bool may_start_agent);

// The agent now reports to the callbacks; the control only forwards a terminate.
void hand_to_agent(const request& r, const tarq::refc_obj<session_agent>& agent) {
    proc_ctrl& control = *r.control;
    // Held in a variable so that whatever monitor leaves in it is what the agent gets.
    tarq::refc_obj<os_proc_cb> callbacks = control.take_callbacks();
    os_sys_console::instance().monitor(r.options, r.control, callbacks);
    tarq::refc_obj<os_proc_ctrl> agent_side =
        agent->run_control(callbacks, r.options, r.binary, r.args);
    // A terminate may have come before agent_side existed. It could not be forwarded then, so it
    // is passed on now; otherwise agent_side is kept for a later one.
    if (!control.stopped)
        control.inner = std::move(agent_side);
    else if (agent_side)
        agent_side->terminate();
}

void wait_for_agent_start(const request& r, const tarq::fut<bool>& start) {
    tarq::start_xtask(os_queue(), start, [r](const tarq::fut<bool>& done) {
        bool again = false;
        try {
            // A start completes with false once busctl and the grace time are over, so the next
            // run_ may not start another agent: it either finds one or reports "agent is not
            // running". This bounds a request to one wait.
            again = done.get();
        } catch (...) {
            // No agent can be started in the session (no leader of its user).
            return r.control->report_error("cannot start executable");
        }
        run_(r, again);
    });
}

// One attempt at a request, on os_queue. It ends in a handover, a wait or a reported error, and
// exceptions become a report too, so the caller is not left without an answer. The attempt after a
// wait repeats every check, since the file or the active console session may have changed
// meanwhile.
void run_(const request& r, bool may_start_agent) {
    const tarq::log_ctx log("run", &r.control->name());
    try {
        if (!is_runnable(r.binary)) throw tarq::exception("executable not found");
        const session_desc session = target_session(r.options);
        if (tarq::refc_obj<session_agent> agent = directory.load()->find_agent(session.id))
            return hand_to_agent(r, agent);
        if (!may_start_agent) return r.control->report_error("agent is not running");
        // Requests for the same session share one start: the first enters it in the table and
        // later ones wait on the same future. The agent is looked up before this, so one that has
        // connected is used at once even while its entry is still in the table.
        auto& pending = pending_agent_starts();
        if (const auto it = pending.find(session.id); it != pending.end()) {
            TARQ_LOG(log, "waiting agent in: %1%", session.id);
            return wait_for_agent_start(r, it->second);
        }
        wait_for_agent_start(r, start_session_agent(session, &r.control->name()));
    } catch (const tarq::exception& e) {
        TARQ_LOG(log, "error: %1%", e.message());
        // The precise reason, such as "executable not found", goes only to the log; the callbacks
        // get this general text.
        r.control->report_error("cannot start executable");
    } catch (...) {
        TARQ_LOG(log, "error: NA");
        r.control->report_error("cannot start executable");
    }
}

// Tries the process's own environment, then logind, and settles for "invalid" if neither gives an
// id. A failure of one source only leads to the next, and the result is never empty.
std::string session_of_running(pid_t pid) {
    try {
        const auto env = read_process_environment(std::to_string(pid));
        if (const auto it = env.find("XDG_SESSION_ID"); it != env.end() && !it->second.empty())
            return it->second;
    } catch (...) {
        tarq::log_dropped("running", "no session in the environment; logind is asked next");
    }
    try {
        if (std::string found = find_user_session(sdbus_helper::instance(), pid); !found.empty())
            return found;
    } catch (...) {
        tarq::log_dropped("running",
                          "without an answer from logind the process counts as in no session");
    }
    return invalid_session;
}

void running_(const tarq::refc_obj<os_proc_cb>& callbacks, const options_map& options, pid_t pid,
              std::string session) {
    // The session the caller brought counts only with the flag on; with it off, the session is
    // always worked out from the pid.
    if (session.empty() || !flags::daemon_v2_update.enabled()) session = session_of_running(pid);
    TARQ_LOG(running_log, "running_ pid: %1% sid: %2%", pid, session);
    const tarq::refc_obj<proc_ctrl> control(new proc_ctrl(callbacks));
    tarq::refc_obj<os_proc_cb> watched = control->take_callbacks();
    os_sys_console::instance().monitor(options, control, watched);
    // Unlike in hand_to_agent, the callbacks go back into the control, because here the control
    // itself does the reporting.
    control->set_callbacks(std::move(watched));
    control->report_session(session);
    control->report_started(pid);
    // Comes last, so that the end of a process that is already gone is not reported before its
    // start.
    control->watch_foreign(pid);
}

} // namespace

// run_ loads the pointer at each attempt, so a swap also reaches requests that are waiting for an
// agent. The directory is not owned and must outlive its use.
void set_agent_directory(agent_directory* d) {
    directory.store(d ? d : &built_in_directory);
}

agent_directory& current_agent_directory() {
    return *directory.load();
}

os_sys_impl_v2& os_sys_impl_v2::instance() {
    static os_sys_impl_v2 impl;
    return impl;
}

void os_sys_impl_v2::start(const tarq::refc_obj<os_proc_cb>& callback, const options_map& options,
                           const std::string& binary, const std::vector<std::string>& args) {
    // The returned control is dropped, but the queued request holds its own reference, so the
    // command goes ahead.
    start_with_control(callback, options, binary, args);
}

tarq::refc_obj<os_proc_ctrl>
os_sys_impl_v2::start_with_control(const tarq::refc_obj<os_proc_cb>& callback,
                                   const options_map& options, const std::string& binary,
                                   const std::vector<std::string>& args) {
    // Returns before anything has been checked or started; even a missing executable is reported
    // through the callback, later and from os_queue.
    request r{tarq::refc_obj<proc_ctrl>(new proc_ctrl(callback)), options, binary, args};
    const tarq::log_ctx log("run", &r.control->name());
    tarq::post_task(log, os_queue(), [r] { run_(r, true); });
    return r.control;
}

void os_sys_impl_v2::attach(const pipe_info& caller, const tarq::refc_obj<os_proc_cb>& callback,
                            const options_map& options) {
    const auto pid = static_cast<pid_t>(caller.pid);
    // Must come before the kill below: pid 0 there means the service's own process group, so the
    // test would succeed.
    if (pid == 0) return callback->error("null process provided");
    // Signal 0 only asks whether the process exists. EPERM means that it does, so ESRCH alone
    // counts as invalid.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return callback->error("invalid process provided");
    // Copied because the task may run after the caller's pipe_info is gone.
    const std::string session = caller.session;
    tarq::post_task(running_log, os_queue(), [callback, options, pid, session] {
        running_(callback, options, pid, session);
    });
}

} // namespace daemon_impl
