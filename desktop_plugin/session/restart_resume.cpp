// Restart and resume: the shared side has the local daemon start an agent
// command of the signed daemon package in the user's session, so that the
// support session survives a log-off or a restart, and tells the peer through
// its "restart_active" capability. Administrative mode installs the daemon's
// service with the operator's credentials and then restarts the shared stream.
//
// The restart state (restart_active_, restart_watcher_) belongs to the serial
// queue; only proxy_reboot_init runs on the background pool, and close ends
// the watcher on the host's thread.
#include "daemon/client/ifc.h"
#include "daemon/client/plugin_tasks.h"
#include "daemon/install/installation.h"
#include "desktop_plugin/session/desktop_socket.h"
#include "desktop_plugin/session/host_state.h"
#include "desktop_plugin/session/restart_watcher.h"
#include "desktop_plugin/session/socket_notices.h"
#include "desktop_plugin/session/socket_session.h"
#include "foundation/abi/host_session_ifc.h"
#include "foundation/io/netbuf.h"
#include "foundation/json/zarnjson.h"
#include "foundation/log/log.h"
#include "foundation/task/scheduler_pool.h"
#include "foundation/task/sequence_checker.h"
#include "foundation/task/task.h"

namespace {

using zarnjson::element;

constexpr tarq::log_ctx desktop_log("desktop");

const std::string restart_enabled_key = "restart_enabled";
constexpr const char* enabled_notice = "[output=html]<font color=\"ff0000\"><b>enabled</b></font>"
                                       "<font color=\"000000\"> restart and resume support.</font>";
constexpr const char* disabled_notice = "[output=html]<b>disabled</b> restart and resume support.";

// Accepts a member only if it is stored as a string; a missing member, another kind or an agent
// that is no object gives false. The object_members test comes first so that find is called on
// objects only.
bool text_member(const element& agent, const char* name, std::string& out) {
    const element* m = agent.object_members() ? agent.find(name) : nullptr;
    return m && m->kind() == zarnjson::kind_string && m->get_string(out);
}

} // namespace

// Only a numeric 0 switches the feature off: a missing key, a text value or a 1 returns early. The
// work is posted because disable_restart must run on the queue, where it also unregisters this
// watcher.
void desktop_socket::restart_enabled_changed::notify() {
    TARQ_LOG(desktop_log, "changed");
    element value;
    int64_t n = -1;
    if (!desktop::host_state::get(root_.get(), restart_enabled_key, value) ||
        value.kind() != zarnjson::kind_number || !value.get_number(n) || n != 0)
        return;
    tarq::post_mtask(desktop_log, socket_->queue_.pair(), socket_, &desktop_socket::disable_restart,
                     true);
}

void desktop_socket::restart_enabled_changed::register_watch(bool on) {
    desktop::host_state::watch(root_.get(), restart_enabled_key, this, on);
}

// Both directions go through the serial queue, so they run in order with the other restart steps,
// and self keeps the socket alive until then. Permission is tested for switching on only;
// switching off works regardless of restart_allowed_.
void desktop_socket::enable_restart(bool on) {
    tarq::refc_obj<desktop_socket> self(this);
    if (!on) {
        tarq::post_mtask(desktop_log, queue_.pair(), self, &desktop_socket::disable_restart, false);
        return;
    }
    if (!restart_allowed_) {
        TARQ_LOG(desktop_log, "restart&resume is not allowed");
        return;
    }
    tarq::post_mtask(desktop_log, queue_.pair(), self, &desktop_socket::restart_resume_step1);
}

// A session that is gone gives -1, which callers treat like any other nonzero answer from the
// host, as a failure.
int32_t desktop_socket::query_restart_agent(const std::string& key, element& agent) {
    auto s = session_->host_session();
    if (!s) return -1;
    return s->restart_agent(tarq_abi::string_ops(), &key, tarq_abi::element_writer_ops(), &agent);
}

int32_t desktop_socket::query_daemon_package(std::string& path) {
    auto s = session_->host_session();
    if (!s) return -1;
    return s->daemon_package(tarq_abi::string_out_ops(), &path);
}

// Starts the chain that switches the feature on: proxy_reboot_init on the pool, then
// restart_resume_step2, start_restart_agent and watch_restart_enabled on the queue. Between the
// steps other queue work can run, such as a disable, so the later steps test restart_active_ again
// before going on.
void desktop_socket::restart_resume_step1() {
    TARQ_CHECK_ON(queue_.pair());
    if (restart_active_) return;
    TARQ_LOG(desktop_log, "enabling restart&resume");
    element running;
    // A 0 here means that an agent is running already, so the package and service steps are
    // skipped and only the announcement and the watcher remain to be done.
    if (query_restart_agent("", running) == 0) {
        TARQ_LOG(desktop_log, "restart&resume already running");
        restart_active_ = true;
        tarq::post_mtask(desktop_log, queue_.pair(), tarq::refc_obj<desktop_socket>(this),
                         &desktop_socket::watch_restart_enabled);
        return;
    }
    std::string package;
    if (query_daemon_package(package) != 0 || package.empty()) {
        TARQ_LOG(desktop_log, "no daemon package to use");
        // Raised while restart_active_ is still false, so a later request is not ignored.
        tarq::raise_error_in("restart_n_resume_enable_step1");
    }
    TARQ_LOG(desktop_log, "daemon package: %1%", package);
    // Set before the daemon work finishes: a second enable meanwhile is ignored.
    restart_active_ = true;
    tarq::refc_obj<desktop_socket> self(this);
    auto reboot_init =
        tarq::start_mtask(tarq::scheduler_pool(), self, &desktop_socket::proxy_reboot_init);
    // Runs on the queue once proxy_reboot_init has ended, since restart_chain_failed touches
    // restart_active_. It handles what proxy_reboot_init itself throws; the later steps clear the
    // flag at their own exits.
    tarq::start_xtask(queue_.pair(), reboot_init, [self](tarq::fut<int> done) {
        if (const tarq::exception* e = done.get_exception()) self->restart_chain_failed(e->what());
    });
}

// On the background pool: the service check may install the service and wait for it.
void desktop_socket::proxy_reboot_init() {
    share_sink(false).get()->ioctl("proxy_reboot_init", "");
    TARQ_LOG(desktop_log, "calling restart&resume step2");
    // Returns to the queue for the next step, which receives the outcome of the service
    // installation as its runtime argument.
    tarq::post_mtask(desktop_log, queue_.pair(), tarq::refc_obj<desktop_socket>(this),
                     &desktop_socket::restart_resume_step2,
                     daemon_service::post_service_install(netbuf()));
}

// A chain that cannot go on leaves restart and resume off, so that a later
// request starts it again instead of being ignored.
void desktop_socket::restart_chain_failed(const std::string& reason) {
    TARQ_CHECK_ON(queue_.pair());
    // A disable may have cleared the flag in the meantime; then there is nothing left to undo or
    // log.
    if (!restart_active_) return;
    restart_active_ = false;
    TARQ_LOG(desktop_log, "enabling restart&resume failed - %1%", reason);
}

void desktop_socket::restart_resume_step2(const std::string& runtime) {
    TARQ_CHECK_ON(queue_.pair());
    TARQ_LOG(desktop_log, "restart&resume step2, runtime: %1%", runtime);
    // Switched off while the service was being installed: the chain ends here without starting an
    // agent.
    if (!restart_active_) return;
    if (runtime.empty()) {
        restart_active_ = false;
        TARQ_LOG(desktop_log, "enabling restart&resume failed - no runtime");
        return;
    }
    // The path is asked for again because step 1 only checked that a package exists and did not
    // pass it on. The session may also have gone since, which makes the query return -1.
    std::string package;
    if (query_daemon_package(package) != 0 || package.empty()) {
        restart_active_ = false;
        TARQ_LOG(desktop_log, "enabling restart&resume failed - no daemon package");
        return;
    }
    tarq::post_mtask(desktop_log, queue_.pair(), tarq::refc_obj<desktop_socket>(this),
                     &desktop_socket::start_restart_agent,
                     daemon_service::post_package_check(package), runtime);
}

// Receives the outcome of the package check as package_id, where empty means failure. The empty
// test stands first, so the host is not asked for an agent that could not be started.
void desktop_socket::start_restart_agent(const std::string& package_id,
                                         const std::string& runtime) {
    TARQ_CHECK_ON(queue_.pair());
    if (!restart_active_) return;
    element agent;
    if (package_id.empty() || query_restart_agent(runtime, agent) != 0) {
        restart_active_ = false;
        TARQ_LOG(desktop_log, "enabling restart&resume failed");
        return;
    }
    // Success with a null element means that the agent runs already, so nothing is started but the
    // watcher is still set up. Otherwise start_agent_command has to succeed; when it fails it has
    // already switched the feature off.
    if (agent.kind() == zarnjson::kind_null)
        TARQ_LOG(desktop_log, "restart&resume already running");
    else if (!start_agent_command(package_id, agent))
        return;
    watch_restart_enabled();
}

// The daemon request blocks this queue's thread until the daemon answers.
bool desktop_socket::start_agent_command(const std::string& package_id, const element& agent) {
    TARQ_CHECK_ON(queue_.pair());
    std::string id, command;
    const element* opts = agent.object_members() ? agent.find("opts") : nullptr;
    if (!text_member(agent, "id", id) || !text_member(agent, "command", command) || !opts ||
        !opts->object_members()) {
        TARQ_LOG(desktop_log, "invalid agent args");
        // The peer is not told, as it hears of restart_active only in watch_restart_enabled, which
        // has not run yet. Unlike the exits of earlier steps, this also calls restart_stopped on
        // the host session, which has answered with an agent by now.
        disable_restart(false);
        return false;
    }
    std::map<std::string, std::string> options;
    desktop::host_state::element_to_string_map(*opts, options);
    // Runs after the copy so that it sees the agent's own options: with a textual "session" they
    // stay as they are, without one session_switch is set to "1", replacing any value the agent
    // gave.
    if (!options.count("session")) options.insert_or_assign("session_switch", std::string(1, '1'));
    try {
        int32_t exit_code = 0;
        daemon_client::ipc_client().start(id, package_id, command, options, exit_code, nullptr);
        TARQ_LOG(desktop_log, "restart&resume started");
        return true;
    } catch (const tarq::exception& e) {
        TARQ_LOG(desktop_log, "daemon start failed: %1%", e.what());
    } catch (...) {
        TARQ_LOG(desktop_log, "daemon start failed: NA");
    }
    // Reached from both handlers, so any exception from the daemon client ends in the same cleanup
    // and a false result.
    disable_restart(false);
    return false;
}

// Last step of switching on, shared by a newly started agent and one found running: it tells the
// peer, shows the notice and replaces the watcher.
void desktop_socket::watch_restart_enabled() {
    TARQ_CHECK_ON(queue_.pair());
    send_handle("handles", "restart_active", true);
    desktop::notify(*session_, enabled_notice);
    // Done before taking restart_watcher_lock_ below, because drop_restart_watcher locks it too.
    drop_restart_watcher();
    auto watcher = tarq::make_refc<restart_enabled_changed>(session_->root_node(),
                                                            tarq::refc_obj<desktop_socket>(this));
    {
        std::lock_guard<std::mutex> g(restart_watcher_lock_);
        // The test and the registration share one lock hold, so a close cannot slip in between and
        // leave a watcher registered after it. The new watcher is then simply discarded.
        if (restart_watch_closed_) return;
        watcher->register_watch(true);
        restart_watcher_ = std::move(watcher);
    }
    TARQ_LOG(desktop_log, "monitoring restart_enabled in root");
}

// The registration ends under the lock: once close has returned, nothing
// touches the host's node any more.
void desktop_socket::drop_restart_watcher(bool closing) {
    // Declared before the guard so that it is destroyed after the unlock: the watcher holds a
    // reference to the socket, and letting go of it should not happen under the socket's own lock.
    tarq::refc_obj<restart_enabled_changed> watcher;
    std::lock_guard<std::mutex> g(restart_watcher_lock_);
    // Set even when there is no watcher, so that a watch_restart_enabled still waiting on the
    // queue registers nothing afterwards.
    if (closing) restart_watch_closed_ = true;
    watcher = std::move(restart_watcher_);
    if (!watcher) return;
    try {
        watcher->register_watch(false);
    } catch (...) {
        tarq::log_dropped(
            "desktop", "the host may have dropped the node already; the watcher goes either way");
    }
}

// With notify_peer false the host is still told and the watcher dropped, but neither the peer nor
// the session window hears of it.
void desktop_socket::disable_restart(bool notify_peer) {
    TARQ_CHECK_ON(queue_.pair());
    if (!restart_active_) return;
    TARQ_LOG(desktop_log, "disabling restart&resume");
    // Cleared first, so steps of the chain still waiting on the queue stop at their own test, and
    // a second disable returns at once.
    restart_active_ = false;
    if (auto s = session_->host_session()) s->restart_stopped();
    drop_restart_watcher();
    if (!notify_peer) return;
    send_handle("handles", "restart_active", false);
    desktop::notify(*session_, disabled_notice);
}

// ---- administrative mode -------------------------------------------------------------

void desktop_socket::install_admin_service(netbuf& args) {
    // First of three steps: install the service with args, check the package in enable_admin_mode,
    // then signal the restart in admin_package_ready. An empty string passed to either later step
    // means that the one before failed, and ends the sequence.
    tarq::post_mtask(desktop_log, queue_.pair(), tarq::refc_obj<desktop_socket>(this),
                     &desktop_socket::enable_admin_mode,
                     daemon_service::post_service_install(args));
}

void desktop_socket::enable_admin_mode(const std::string& runtime) {
    TARQ_CHECK_ON(queue_.pair());
    if (runtime.empty()) {
        TARQ_LOG(desktop_log, "enabling admin mode failed");
        return;
    }
    if (!share_sink(false)) {
        // The service is installed; with nothing shared there is no stream to restart.
        TARQ_LOG(desktop_log, "admin mode service installed, no shared stream to restart");
        return;
    }
    tarq::post_mtask(desktop_log, queue_.pair(), tarq::refc_obj<desktop_socket>(this),
                     &desktop_socket::admin_package_ready,
                     daemon_service::post_package_check(daemon_service::package_file_path()));
}

// The view restart is signalled only here, once the service is installed and the package check has
// given an id.
void desktop_socket::admin_package_ready(const std::string& package_id) {
    TARQ_CHECK_ON(queue_.pair());
    if (package_id.empty()) {
        TARQ_LOG(desktop_log, "enabling admin mode failed");
        return;
    }
    signal_restart_view();
}
