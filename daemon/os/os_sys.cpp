/*
 * Holds the process-wide pointers to the process layer and moves them from a built-in first
 * interface, whose futures fail, to an adapter over the second one. After the switch, a call on
 * os_sys reaches wrp, which passes the command on with a proc_to_fut as its callback; that object
 * turns the reports into the future the caller holds. Process control shares one serial queue,
 * which is also made here, along with delayed calls and the short wait at shutdown.
 */
#include "daemon/os/os_sys.h"

#include <atomic>

#include "foundation/base/clock.h"
#include "foundation/log/log.h"
#include "foundation/task/scheduler_pool.h"
#include "foundation/task/serial_executor.h"
#include "foundation/task/task.h"
#include "foundation/task/timed_task.h"

namespace daemon_impl {

namespace {

constexpr int64_t flush_wait_ms = 400;

// Carries a std::function through the plain function pointers of exec_fn. run leaves the object
// alive and release frees it, so a call dropped before its time is freed as well.
struct delayed_call {
    std::function<void()> fn;
    static void run(void* arg) { static_cast<delayed_call*>(arg)->fn(); }
    static void release(void* arg) { delete static_cast<delayed_call*>(arg); }
};

tarq::fut<int> failed(const char* text) {
    tarq::fut<int> f;
    f.set_exception(tarq::exception(text));
    return f;
}

class os_sys_impl final : public os_sys {
  public:
    tarq::fut<int> run(const std::string&, const options_map&, const std::string&,
                       const std::vector<std::string>&) override {
        return failed("not implemented");
    }
    tarq::fut<int> running(const pipe_info&, const options_map&) override {
        return failed("not implemented");
    }
};

// Turns the starter's reports into the exit-status future. A callback dropped
// before its command stopped fails the future, so no caller waits forever.
class proc_to_fut final : public os_proc_cb {
  public:
    // Runs after a normal stop too, so it relies on the first result set on the future standing.
    ~proc_to_fut() override {
        result_.set_exception(tarq::exception(started_ ? "not stopped" : "not started"));
    }
    void started(int64_t) override { started_ = true; }
    void error(const char* text) override { result_.set_exception(tarq::exception(text)); }
    void stopped(int32_t status) override { result_.set_value(status); }

    tarq::fut<int> result() const { return result_; }

  private:
    tarq::fut<int> result_;
    std::atomic<bool> started_{false};
};

// Keeps only a reference to the second interface, which must outlive the adapter. The instance id
// of run is not used.
class wrp final : public os_sys {
  public:
    explicit wrp(os_sys_v2& v2) : v2_(v2) {}

    tarq::fut<int> run(const std::string&, const options_map& options, const std::string& binary,
                       const std::vector<std::string>& args) override {
        // The local reference ends with this call. From then on the callback lives as long as v2_
        // holds it, and letting go of it early fails the future.
        tarq::refc_obj<proc_to_fut> callback(new proc_to_fut);
        tarq::fut<int> result = callback->result();
        v2_.start(callback, options, binary, args);
        return result;
    }

    tarq::fut<int> running(const pipe_info& caller, const options_map& options) override {
        tarq::refc_obj<proc_to_fut> callback(new proc_to_fut);
        tarq::fut<int> result = callback->result();
        v2_.attach(caller, callback, options);
        return result;
    }

  private:
    os_sys_v2& v2_;
};

os_sys_impl built_in;
std::atomic<os_sys*> current_v1{&built_in};
std::atomic<os_sys_v2*> current_v2{nullptr};
std::atomic<os_sys_agents*> current_agents{nullptr};

} // namespace

os_sys& os_sys::instance() {
    return *current_v1.load();
}

std::unique_ptr<os_sys> os_sys_v2::v1() {
    return std::make_unique<wrp>(*this);
}

os_sys_v2* os_sys_v2::instance() {
    return current_v2.load();
}

os_sys_agents* os_sys_agents::instance() {
    return current_agents.load();
}

tarq::executor_pair os_queue() {
    // Never deleted, so the queue still exists for code that runs during static destruction.
    static tarq::serial_executor* const queue = new tarq::serial_executor(tarq::scheduler_pool());
    return queue->pair();
}

void post_delayed(const tarq::executor_pair& executor, int64_t delay_ms, std::function<void()> fn,
                  int64_t* id) {
    auto* call = new delayed_call{std::move(fn)};
    const tarq::exec_fn unit{&delayed_call::run, &delayed_call::release, call};
    try {
        // The timer takes a point in time, not a delay: at 1000 on the relative clock, a delay of
        // 500 gives 1500.
        tarq::schedule_task_on(id, tarq::relative_time() + delay_ms, tarq::timer_once_at, executor,
                               unit);
    } catch (...) {
        // Nothing was scheduled, so the call is still owned here and has to be freed before the
        // failure goes on.
        unit.drop();
        throw;
    }
}

// Both objects are kept by address and never released, so they must live until the process ends.
void switch_to_os_sys_v2(os_sys_v2& v2, os_sys_agents& agents) {
    os_sys_agents* none = nullptr;
    // Succeeds only while the pointer is null, which lets exactly one call through even when two
    // threads try at once.
    if (!current_agents.compare_exchange_strong(none, &agents)) return;
    current_v2.store(&v2);
    current_v1.store(v2.v1().release()); // lives as long as the process
}

void stop_agents_and_flush(os_sys_agents& agents) {
    try {
        agents.stop();
        // The queue is serial, so once this empty task has run, the tasks queued before it have
        // had their turn.
        tarq::fut<int> flushed = tarq::start_task(os_queue(), [] { return 0; });
        flushed.wait(flush_wait_ms, false);
    } catch (...) {
        tarq::log_dropped(
            "os_sys",
            "the service stops either way; agents that did not hear of it end with their sessions");
    }
}

} // namespace daemon_impl
