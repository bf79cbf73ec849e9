/*
 * Opens the channel that session agents connect to, installs the D-Bus file for them and
 * subscribes to property changes of seat0. The service reaches it through agent_session_layer and
 * calls start, then watch_seat, and stop at the end. Opening the channel may fail and be repeated
 * on the scheduler pool, so the acceptor can turn up before or after watch_seat. For that reason
 * acceptor_, serving_ and stopped_ are touched only under mutex_, while the acceptor is run and
 * stopped outside it.
 */
#include "daemon/service/os_sys_agents_impl.h"

#include <atomic>

#include "daemon/agents/agent_registry.h"
#include "daemon/install/service_installer.h"
#include "daemon/logind/console_session.h"
#include "daemon/logind/sdbus_helper.h"
#include "daemon/os/os_fs.h"
#include "daemon/os/os_sys_impl_v2.h"
#include "daemon/service/service.h"
#include "foundation/base/exception.h"
#include "foundation/log/log.h"
#include "foundation/task/scheduler_pool.h"
#include "foundation/task/task.h"

namespace daemon_impl {

namespace {

const tarq::log_ctx agent_log("agent");
const tarq::log_ctx agents_log("agents");
const tarq::log_ctx sdbus_log("sdbus");

constexpr const char* seat0_path = "/org/freedesktop/login1/seat/seat0";
constexpr int64_t channel_retry_ms = 2000;

// The console is what logind says is active on seat0, as the seat watch last
// read it; agents' own console claims only prompt a check against it.
class logging_listener final : public proxy_state {
  public:
    void agent_changed(const std::string& session, bool present) override {
        TARQ_LOG(agents_log, "%1% %2%", std::string(present ? "have" : "gone"), session);
    }
    std::string active_session() override {
        try {
            // A tarq::exception from logind becomes an empty id here; other exception types pass
            // through.
            return sdbus_helper::instance().active_session().id;
        } catch (const tarq::exception&) {
            return {};
        }
    }
};

logging_listener listener;

// Read when watch_seat subscribes: a handler set after that does not replace the one already given
// to the subscription.
std::atomic<sd_bus_message_handler_t> seat_handler{&on_seat0_signal};

class agents_layer final : public session_layer {
  public:
    os_sys_v2& v2() override { return os_sys_impl_v2::instance(); }
    os_sys_agents& agents() override { return os_sys_agents_impl::instance(); }
    void start_agents() override { os_sys_agents_impl::instance().start(); }
    void watch_seat() override { os_sys_agents_impl::instance().watch_seat(); }
};

} // namespace

session_layer& agent_session_layer() {
    static agents_layer layer;
    return layer;
}

os_sys_agents_impl& os_sys_agents_impl::instance() {
    // Never deleted, because the retry timer captures a bare this and may still be pending while
    // the process exits.
    static os_sys_agents_impl* const object = new os_sys_agents_impl;
    return *object;
}

void os_sys_agents_impl::set_seat_handler(sd_bus_message_handler_t handler) {
    seat_handler.store(handler ? handler : &on_seat0_signal);
}

void os_sys_agents_impl::start() {
    TARQ_LOG(agent_log, "starting ...");
    sdbus_helper::instance();
    open_channel();
    const std::string path = daemon_service::dbus_service_file();
    TARQ_LOG(agent_log, "installing dbus agent: %1% oname: %2%", path,
             daemon_service::dbus_service_name());
    try {
        daemon_service::write_dbus_service_file();
    } catch (const tarq::exception& e) {
        TARQ_LOG(agent_log, "error occurred while trying to install dbus: %1%", e.message());
    }
}

// The service serves without the channel until it opens: requests and
// records do not wait for the agents.
void os_sys_agents_impl::open_channel() {
    tarq::refc_obj<proxy_handler> acceptor;
    try {
        acceptor = make_acceptor(listener);
    } catch (const tarq::exception& e) {
        TARQ_LOG(agent_log, "cannot open the agent channel, trying again: %1%", e.message());
        std::lock_guard<std::mutex> g(mutex_);
        // Without this check the retries would go on every 2 s after stop.
        if (stopped_) return;
        try {
            post_delayed(tarq::scheduler_pool(), channel_retry_ms, [this] { open_channel(); });
        } catch (...) {
            TARQ_LOG(agent_log, "cannot schedule the agent channel");
        }
        return;
    }
    bool run_now = false;
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (stopped_) return; // the acceptor's end closes the socket again
        acceptor_ = acceptor;
        // Read under the lock that also publishes acceptor_, while watch_seat sets serving_ and
        // copies acceptor_ in one locked step. If watch_seat came first, the acceptor is run from
        // here; if the acceptor came first, watch_seat runs it. Splitting either step could leave
        // it never run.
        run_now = serving_;
    }
    if (run_now) run_acceptor(acceptor);
}

void os_sys_agents_impl::run_acceptor(const tarq::refc_obj<proxy_handler>& acceptor) {
    // The task holds its own reference, so stop can empty acceptor_ while run is still going.
    tarq::post_task(agent_log, tarq::scheduler_pool(), [acceptor] { acceptor->run(); });
}

bool os_sys_agents_impl::watch_seat() {
    tarq::refc_obj<proxy_handler> acceptor;
    {
        std::lock_guard<std::mutex> g(mutex_);
        serving_ = true;
        acceptor = acceptor_;
    }
    if (acceptor) run_acceptor(acceptor);

    tarq::refc_obj<sdbus_helper> sd = sdbus_helper::shared();
    // A repeated call ends here while the watch connection is open, so no second event loop is
    // started on it.
    if (sd->has_watch_connection()) return true;
    TARQ_LOG(sdbus_log, "starting ...");
    if (!sd->open_watch_connection()) {
        TARQ_LOG(sdbus_log, "cannot open system bus for daemon sdbus");
        return false;
    }
    // The match is made before the loop is posted, so the handler is in place when the loop
    // begins.
    const bool subscribed = sd->match_properties_changed(seat0_path, seat_handler.load());
    // The loop's task keeps the access object alive.
    tarq::post_task(sdbus_log, tarq::scheduler_pool(), [sd] { sd->event_loop(); });
    return subscribed;
}

void os_sys_agents_impl::stop() {
    TARQ_LOG(agent_log, "stopping ...");
    tarq::refc_obj<proxy_handler> acceptor;
    {
        std::lock_guard<std::mutex> g(mutex_);
        // Set in the same locked step that takes the acceptor: a channel that opens later sees it
        // and drops its own.
        stopped_ = true;
        acceptor = std::move(acceptor_);
        acceptor_ = {};
    }
    const std::string path = daemon_service::dbus_service_file();
    if (daemon_impl::exists(path)) daemon_impl::delete_file(path);
    if (acceptor) acceptor->stop();
}

} // namespace daemon_impl
