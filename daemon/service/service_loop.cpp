// The service's skeleton: its states, its main loop on the process's main
// thread, the watch of the sessions folder and the request server.
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "daemon/entry/exit_status.h"
#include "daemon/flags.h"
#include "daemon/install/installation.h"
#include "daemon/os/os_fs.h"
#include "daemon/os/os_sys.h"
#include "daemon/service/os_sys_agents_impl.h"
#include "daemon/service/service.h"
#include "daemon/service/supervision.h"
#include "foundation/fs/file_system.h"
#include "foundation/fs/fs_notifier.h"
#include "foundation/io/packet.h"
#include "foundation/ipc/ipc.h"
#include "foundation/log/log.h"
#include "foundation/task/sequence_checker.h"
#include "foundation/task/task.h"
#include "foundation/task/thread.h"

namespace daemon_impl {

namespace {

const tarq::log_ctx service_log("daemon_service");
const tarq::log_ctx change_log("sessions_change");
using flags::recreate_folder;

constexpr int64_t change_debounce_ms = 500;
constexpr int32_t watch_no_timeout = -1;
constexpr uint32_t watch_folder_only = 0;
constexpr useconds_t watchdog_sleep_us = 2000000;

// State 7 reads "7" and 10 would read "a"; at most eight digits and the terminator go into the 16
// bytes.
std::string hex(int32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", static_cast<uint32_t>(v));
    return text;
}

// Lets no exception out: a folder that cannot be made is logged and the caller goes on.
void create_folder_logged(const std::string& folder) {
    try {
        ensure_sessions_folder(folder);
    } catch (const tarq::exception& e) {
        TARQ_LOG(change_log, "error: %1%", std::string(e.what()));
    } catch (...) {
        TARQ_LOG(change_log, "error: NA");
    }
}

// Counts changes of the sessions folder on the watcher's thread; the first
// of a burst schedules one scan on the service's thread 500 ms later.
class sessions_change_cb final : public tarq::fs_notifier_cb {
  public:
    explicit sessions_change_cb(service& s) : service_(s) {}

    void changed(const std::string& path) override {
        // A missing folder is made again and the call ends by throwing before pending_ is touched,
        // so this path schedules no scan.
        if (!exists(path)) {
            create_folder_logged(path);
            throw tarq::exception("changed");
        }
        // In a burst of five changes the first moves pending_ from 0 to 1 and sets the timer; the
        // other four return here and leave it at 5. scan then swaps the 5 for 0 and makes one
        // pass.
        if (pending_.fetch_add(1) != 0) return;
        // The timer's function holds this reference, so the object outlives the wait even if the
        // watcher lets go of it.
        tarq::refc_obj<sessions_change_cb> self(this);
        if (const auto& timer = service_.change_timer())
            timer(change_debounce_ms, [self] { self->scan(); });
        else
            post_after(service_, change_debounce_ms, [self] { self->scan(); });
    }

    void watch_failed(const std::string& path) override {
        // Acts only with the flag on, for the sessions folder itself, and only when it is gone.
        // Unlike in changed, a failure to create it leaves this method as an exception.
        if (!recreate_folder.enabled() || path != service_.folder() || exists(path)) return;
        ensure_sessions_folder(path);
    }

  private:
    void scan() {
        // Cleared before the scan, not after it: a change that arrives while resume_instances is
        // at work finds 0 and schedules another scan instead of being lost.
        if (pending_.exchange(0) == 0) return;
        resume_instances(service_);
    }

    service& service_;
    std::atomic<int32_t> pending_{0};
};

class ipc_communicator final : public tarq::ipc {
  public:
    ipc_communicator(const std::string& name, service& s) : ipc(name, true, false), service_(s) {
        // Started here and not in the base constructor, where virtual calls would not yet reach
        // the handlers of this class.
        start();
    }
    // Closed while the overrides below still exist; in the base destructor they would already be
    // out of reach.
    ~ipc_communicator() override { close(); }

    // The peer goes unused because ipc_2_ifc identifies the caller from the socket, which is why
    // the descriptor is passed on.
    std::string handle_connection(int fd, const tarq::ipc_peer&,
                                  const std::string& request) override {
        return post_to_service(service_, fd, request);
    }
    std::string handle_request(const std::string& request) override {
        return post_to_service(service_, 0, request);
    }

  private:
    service& service_;
};

// Ends the process 2 s after the stop unless it has ended by itself.
class watchdog final : public tarq::thread {
  public:
    watchdog() : thread(true, "", 0) {}

  private:
    void run() override {
        ::usleep(watchdog_sleep_us);
        tarq::terminate_process(false);
    }
};

// Runs on the service's thread. The stop makes run_once return false, which ends the loop in
// run_service; the watchdog then limits the time left for stopping the agents.
void stop_handler(service& s) {
    try {
        s.stop();
        (new watchdog)->detach();
    } catch (...) {
        tarq::log_dropped(
            "daemon_service",
            "without the stop or its watchdog, systemd's own stop time-out ends the process");
    }
}

// SIGTERM, systemd's stop, only wakes a thread; that thread posts the stop
// handler to the service, whose main thread runs it between requests.
sem_t stop_signal;

// sem_post is among the few calls POSIX allows in a signal handler. Logging and posting a task
// belong in the waiting thread.
void on_stop_signal(int) {
    ::sem_post(&stop_signal);
}

void install_stop_signal(service& s) {
    static std::once_flag once;
    // The semaphore and the handler are set up once for the process, the semaphore first because
    // the handler may post to it as soon as it is installed. Each call of this function still adds
    // a waiting thread of its own, and one signal wakes one of them.
    std::call_once(once, [] {
        ::sem_init(&stop_signal, 0, 0);
        struct sigaction action {};
        action.sa_handler = on_stop_signal;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGTERM, &action, nullptr);
    });
    service* target = &s;
    std::thread([target] {
        // An interrupted wait returns nonzero and is repeated; only a real post ends the loop.
        while (::sem_wait(&stop_signal) != 0) {
        }
        TARQ_LOG(service_log, "stop requested");
        tarq::post_task(service_log, target->executor(), [target] { stop_handler(*target); });
    }).detach();
}

} // namespace

service::service(service_settings settings) : settings_(std::move(settings)) {
    if (settings_.socket_name.empty())
        settings_.socket_name = daemon_service::installation::get().name();
    if (settings_.sessions_folder.empty()) settings_.sessions_folder = sessions_folder();
}

// Defined here because the header only forward-declares tarq::ipc, and unique_ptr needs the
// complete type to delete it.
service::~service() = default;

bool service::run_once() {
    return run();
}

// Does the work of entering a state, then records and reports it. Going from 2 to 4 passes, and
// going from 4 to 2 throws. Naming the current state again skips the work but still reports it.
void service::switch_to(int32_t next) {
    TARQ_CHECK_ON(executor());
    TARQ_LOG(service_log, "switching from %1% to %2%", hex(state_), hex(next));
    if (next < state_) throw tarq::exception("update");
    auto& installation = daemon_service::installation::get();
    if (next != state_) {
        switch (next) {
        case state_start:
            if (installation.is_v2_enabled()) {
                TARQ_LOG(service_log, "initializing v2 ...");
                if (settings_.layer)
                    switch_to_os_sys_v2(settings_.layer->v2(), settings_.layer->agents());
            }
            // Must be known before the next states: start_serving opens the socket and the folder
            // watch, and state_resume schedules the first scan, only when this is true.
            v2_enabled = installation.keeps_instances();
            if (settings_.layer) settings_.layer->start_agents();
            break;
        case state_serve:
            start_serving();
            break;
        case state_resume:
            if (v2_enabled) {
                service* self = this;
                // Posted with a delay rather than called, so the first scan runs from the main
                // loop and start-up does not wait for it.
                post_after(*this, settings_.first_scan_delay_ms,
                           [self] { resume_instances(*self); });
            }
            break;
        case state_stop_agents:
            if (settings_.layer) stop_agents_and_flush(settings_.layer->agents());
            break;
        // state_end has no work of its own and is only recorded and reported.
        default:
            break;
        }
    }
    // Reached only when the work above did not throw, so after a failure state_ still names the
    // previous state.
    state_ = next;
    daemon_service::service::get().state_changed(next);
}

void service::start_serving() {
    daemon_service::installation::get().prepare_runtime_path();
    if (v2_enabled) {
        // Without its socket the service could only look alive: fail the
        // state before anything else is set up. Requests wait in the queue
        // until the main loop runs.
        ipc_ = std::make_unique<ipc_communicator>(settings_.socket_name, *this);
        tarq::refc_obj<tarq::fs_notifier_cb> changes(new sessions_change_cb(*this));
        watcher_ = new tarq::fs_notifier_ex(changes, watch_no_timeout);
        // The folder is created before it is added to the watcher, since a missing folder cannot
        // be watched.
        create_folder_logged(folder());
        watcher_->add(folder(), watch_folder_only);
        TARQ_LOG(service_log, "ipc initialized");
    }
    // Also called when v2_enabled is false: the seat watch does not depend on the socket or the
    // records.
    if (settings_.layer) settings_.layer->watch_seat();
}

// Carries a request over to the service's thread and waits there for its reply. An exception from
// the wait is turned into a packet holding the error text, so the client still gets an answer.
std::string post_to_service(service& s, intptr_t connection, const std::string& request) {
    service* target = &s;
    std::string text;
    try {
        tarq::fut<std::string> reply =
            tarq::start_task(s.executor(), [target, connection, request] {
                std::string copy = request;
                // ipc_2_ifc takes a string it may change, hence the copy of the const capture. The
                // service is passed twice: as the interface to call and as the source of instance
                // owners.
                return ipc_2_ifc(connection, copy, target, target);
            });
        return reply.wait(s.request_wait_ms(), true);
    } catch (const tarq::exception& e) {
        text = e.what();
    } catch (...) {
        text = "NA";
    }
    // Popping shortens the string, so the command word is taken from a copy.
    std::string copy = request;
    std::string word;
    try {
        string_packet::pop_string(copy, word);
    } catch (...) {
        tarq::log_dropped("daemon_service",
                          "the command word only names the failed request in the log");
    }
    TARQ_LOG(service_log, "error: %1% while running %2%", text, word);
    // The client is told why, so that a time-out is not taken for a reply.
    std::string reply;
    string_packet::push_string(reply, text);
    return reply;
}

service& service_instance() {
    // Initialised once even when several threads ask at the same time. It is never deleted, so
    // tasks and the signal thread may hold bare pointers to it.
    static service* const instance = [] {
        service_settings settings;
        settings.layer = &agent_session_layer();
        return new service(std::move(settings));
    }();
    return *instance;
}

tarq::executor_pair service_executor() {
    return service_instance().executor();
}

} // namespace daemon_impl

namespace daemon_service {

namespace {
const tarq::log_ctx main_log("service");
using daemon_exit::service_start_failed;
using daemon_exit::service_v2_off;

int run_service(daemon_impl::service& s) {
    using daemon_impl::service;
    // This thread is the service's: it switches the states around the loop
    // that drains the service's queue.
    const tarq::current_executor_scope on_service(s.executor());
    // Installed before the first state, so a SIGTERM during start-up leaves its stop in the queue
    // for the main loop.
    daemon_impl::install_stop_signal(s);
    try {
        s.switch_to(service::state_start);
        s.switch_to(service::state_serve);
        s.switch_to(service::state_resume);
    } catch (const tarq::exception& e) {
        // A state that fails ends the mode with its own exit code and the main loop is never
        // entered.
        TARQ_LOG(main_log, "cannot start: %1%", std::string(e.what()));
        return service_start_failed;
    }
    while (s.run_once()) {
    }
    // The agents are stopped only after the loop, because requests that it runs may still need
    // them.
    s.switch_to(service::state_stop_agents);
    s.switch_to(service::state_end);
    return daemon_exit::ok;
}

bool v2_off() {
    if (installation::get().is_v2_enabled()) return false;
    TARQ_LOG(main_log, "v2 not enabled");
    return true;
}

} // namespace

int main_service() {
    // The check comes first, so with v2 off the default service is not even built.
    return v2_off() ? service_v2_off : run_service(daemon_impl::service_instance());
}

int main_service(daemon_impl::service_settings settings) {
    if (v2_off()) return service_v2_off;
    // Lives as long as the process, as the default one does.
    return run_service(*new daemon_impl::service(std::move(settings)));
}

} // namespace daemon_service
