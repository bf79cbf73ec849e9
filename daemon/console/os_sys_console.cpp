/*
 * Keeps watched processes tied to the session at the console. monitor wraps a process's callbacks;
 * the wrapper learns the session, enters the control in a shared registry when the process starts
 * and removes it on error or stop. set_console takes the controls of other sessions out of the
 * registry and terminates them. One lock guards the registry and the wrappers' fields, while
 * callbacks, terminate calls and the completion of futures run after it is released, because they
 * may call back into this code.
 */
#include "daemon/console/os_sys_console.h"

#include <cstdio>
#include <vector>

#include "foundation/base/mutex.h"
#include "foundation/log/log.h"

namespace daemon_impl {

namespace {

const tarq::log_ctx monitor_log("monitor");
constexpr const char* switch_option = "session_switch";

using control_ref = tarq::refc_obj<os_proc_ctrl>;
// A control is known by its address, which its reference keeps unique.
using identity = const os_proc_ctrl*;

std::string name_of(identity id) {
    // Room for "0x", two hex digits per pointer byte and the terminator: 19 bytes for an 8-byte
    // pointer.
    char text[2 + 2 * sizeof(void*) + 1];
    std::snprintf(text, sizeof text, "%p", static_cast<const void*>(id));
    return text;
}

struct console_registry {
    tarq::rec_mutex lock;
    // Session id to the controls running in it. The stored reference keeps a control alive, and so
    // its address unique, while it is listed.
    std::map<std::string, std::map<identity, control_ref>> watched;
    tarq::fut<std::string> next_console;
    std::string console;

    static console_registry& get() {
        // Never deleted, so a callback that arrives during static destruction still finds a valid
        // registry.
        static console_registry* const registry = new console_registry;
        return *registry;
    }
};

// Watches one process for the monitor; passes on only what the service needs.
class cb_ final : public os_proc_cb {
  public:
    cb_(tarq::refc_obj<os_proc_cb> inner, control_ref control)
        : inner_(std::move(inner)), control_(std::move(control)) {}

    void session(const std::string& id) override {
        tarq::refc_obj<os_proc_cb> inner;
        {
            tarq::lock_guard g(console_registry::get().lock);
            session_ = id;
            // The copied reference keeps the inner callbacks alive through the call below, even if
            // another thread detaches them meanwhile.
            inner = inner_;
        }
        if (inner) inner->session(id);
    }

    void started(int64_t pid) override {
        auto& r = console_registry::get();
        tarq::refc_obj<os_proc_cb> inner;
        control_ref control;
        std::string session;
        {
            tarq::lock_guard g(r.lock);
            inner = inner_;
            control = control_;
            session = session_;
        }
        const identity id = control.raw();
        TARQ_LOG(monitor_log, "started: %1% pid: %2% sid: %3%", name_of(id), pid, session);
        // The inner callbacks hear of the start before a possible terminate, so they do not see a
        // stop for a process they never knew.
        if (inner) inner->started(pid);
        // Without a session there is nothing to compare, and without a control the wrapper was
        // already detached.
        if (session.empty() || !control) return;
        bool wrong = false;
        {
            tarq::lock_guard g(r.lock);
            // Unknown console counts as another session: the process would
            // otherwise run unwatched until the first change.
            wrong = session != r.console;
            // control_ is tested again because an error or stop may have detached the wrapper
            // since the first lock; an entry made then would never be removed by it. Comparing and
            // entering under one lock means a console change either finds this entry or is seen
            // here.
            if (!wrong && control_) r.watched[session][id] = control;
        }
        if (wrong) {
            TARQ_LOG(monitor_log, "wrong session: %1% terminating ...", name_of(id));
            control->terminate();
        }
    }

    void error(const char* text) override {
        if (auto inner = detach()) inner->error(text);
    }
    void stopped(int32_t status) override {
        if (auto inner = detach()) inner->stopped(status);
    }

  private:
    // Takes the inner callbacks out of the wrapper, so of error and stopped only the first to
    // arrive is passed on. Every session is searched because session_ may have changed after the
    // start; erasing an absent control does nothing.
    tarq::refc_obj<os_proc_cb> detach() {
        auto& r = console_registry::get();
        tarq::refc_obj<os_proc_cb> inner;
        control_ref control;
        {
            tarq::lock_guard g(r.lock);
            inner = std::move(inner_);
            control = std::move(control_);
            for (auto& [session, controls] : r.watched)
                controls.erase(control.raw());
        }
        return inner; // the control's last reference may go here, outside the lock
    }

    tarq::refc_obj<os_proc_cb> inner_;
    control_ref control_;
    std::string session_;
};

class os_sys_console_impl final : public os_sys_console {
  public:
    tarq::fut<std::string> get_console(std::string& console) override {
        auto& r = console_registry::get();
        tarq::lock_guard g(r.lock);
        console = r.console;
        return r.next_console;
    }

    bool is_console(const std::string& session_id) override {
        auto& r = console_registry::get();
        tarq::lock_guard g(r.lock);
        // While no console is known even an empty session id is no match.
        return !r.console.empty() && r.console == session_id;
    }

    void set_console(const std::string& session_id) override {
        // An empty id is ignored, so the last known console stays in force.
        if (session_id.empty()) return;
        auto& r = console_registry::get();
        std::vector<std::pair<identity, control_ref>> to_terminate;
        std::string names;
        tarq::fut<std::string> changed;
        {
            tarq::lock_guard g(r.lock);
            // Repeating the current console completes no future; waiters wake only on a real
            // change.
            if (session_id == r.console) return;
            for (auto it = r.watched.begin(); it != r.watched.end();) {
                if (it->first == session_id) {
                    ++it;
                    continue;
                }
                for (auto& [id, control] : it->second) {
                    if (!names.empty()) names += ",";
                    names += name_of(id);
                    // Moving the reference keeps the control alive after its registry entry is
                    // erased, until terminate has been called.
                    to_terminate.emplace_back(id, std::move(control));
                }
                it = r.watched.erase(it);
            }
            r.console = session_id;
            // Swapped under the same lock as the console, so get_console hands out a matching
            // pair: the current id and the future for the change after it.
            changed = std::exchange(r.next_console, tarq::fut<std::string>());
        }
        TARQ_LOG(monitor_log, "new console: %1% terminating other procs: %2%", session_id, names);
        for (auto& [id, control] : to_terminate) {
            // One failing control must not keep the others running or the waiters below waiting.
            try {
                control->terminate();
            } catch (...) {
                TARQ_LOG(monitor_log, "failed to call terminate for %1%", name_of(id));
            }
        }
        changed.set_value(session_id);
    }

    void monitor(const std::map<std::string, std::string>& options, const control_ref& control,
                 tarq::refc_obj<os_proc_cb>& callbacks) override {
        const auto it = options.find(switch_option);
        // Any non-empty value turns watching on, even "0" or "false"; otherwise callbacks stays as
        // it was.
        if (it == options.end() || it->second.empty()) return;
        TARQ_LOG(monitor_log, "watching: %1%", name_of(control.raw()));
        callbacks = tarq::refc_obj<os_proc_cb>(new cb_(callbacks, control));
    }
};

} // namespace

os_sys_console& os_sys_console::instance() {
    static os_sys_console_impl impl;
    return impl;
}

} // namespace daemon_impl
