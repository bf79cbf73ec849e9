#include "daemon/proc/process_runner.h"

#include <csignal>
#include <memory>
#include <mutex>

#include "daemon/os/os_fs.h"
#include "daemon/proc/child.h"
#include "foundation/base/exception.h"
#include "foundation/log/log.h"
#include "foundation/task/scheduler_pool.h"
#include "foundation/task/task.h"
#include "foundation/text/format.h"

namespace daemon_impl {

namespace {

constexpr int64_t exit_wait_ms = 5000;
// The end the runner causes itself: a child that outlived its output, or a
// terminate, is no failure of the command.
constexpr int32_t own_kill_status = 0;
constexpr int32_t no_status = -1;

const tarq::log_ctx runner_log("run_process");

class proc_ctrl final : public os_proc_ctrl {
  public:
    // The stop test and the registration are one step, so that a terminate
    // racing with the start either fails the start or kills the child.
    bool stopped() {
        std::lock_guard<std::mutex> g(mutex_);
        return stopped_;
    }
    bool register_child(const std::shared_ptr<child>& c) {
        std::lock_guard<std::mutex> g(mutex_);
        if (stopped_) return false;
        child_ = c;
        return true;
    }
    void clear_child() {
        std::lock_guard<std::mutex> g(mutex_);
        child_.reset();
    }
    void terminate() override {
        std::shared_ptr<child> c;
        {
            std::lock_guard<std::mutex> g(mutex_);
            stopped_ = true;
            c = std::move(child_);
        }
        if (c) c->kill(own_kill_status);
    }

  private:
    std::mutex mutex_;
    std::shared_ptr<child> child_;
    bool stopped_ = false;
};

// A callback that throws must not end the run.
template <class F> void guarded(F&& call) {
    try {
        call();
    } catch (...) {
        tarq::log_dropped("run_process", "a callback that fails must not end the run");
    }
}

std::string failure_text(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const tarq::exception& e) {
        return e.what();
    } catch (...) {
        return "error running";
    }
}

// Waits for the end; a child still running is killed and waited for again.
int32_t finish(child& c, int32_t kill_status) {
    int32_t status = no_status;
    if (c.wait_exit(exit_wait_ms, status)) return status;
    c.kill(kill_status);
    c.wait_exit(exit_wait_ms, status);
    return status;
}

} // namespace

tarq::refc_obj<os_proc_ctrl> start_process(const tarq::refc_obj<os_proc_cb>& callbacks,
                                           const std::string& executable,
                                           const std::vector<std::string>& args,
                                           const std::string& session) {
    tarq::refc_obj<os_proc_ctrl> control(new proc_ctrl);
    tarq::post_task(runner_log, tarq::scheduler_pool(), &run_process, control, callbacks,
                    executable, args, session);
    return control;
}

void run_process(const tarq::refc_obj<os_proc_ctrl>& control,
                 const tarq::refc_obj<os_proc_cb>& callbacks, const std::string& executable,
                 const std::vector<std::string>& args, const std::string& session) {
    auto& ctrl = static_cast<proc_ctrl&>(*control);
    os_proc_cb& cb = *callbacks;
    std::shared_ptr<child> c;
    int32_t status = no_status;
    try {
        if (!is_runnable(executable)) throw tarq::exception("executable not found");
        guarded([&] { cb.starting(); });
        if (ctrl.stopped()) throw tarq::exception("process already stopped");
        // Tied to this thread, which waits for it, and in a group of its own:
        // a runner that ends, killed or not, leaves no command behind, and a
        // command that ends leaves nothing it forked.
        c = std::make_shared<child>(executable, args, SIGKILL, true);
        if (!session.empty()) guarded([&] { cb.session(session); });
        guarded([&] { cb.started(c->pid()); });
        c->close_stdin();
        if (!ctrl.register_child(c)) c->kill(own_kill_status);
        for (std::string chunk; c->read(chunk, 0); chunk.clear())
            guarded([&] { cb.cout(chunk); });
        ctrl.clear_child();
        status = finish(*c, own_kill_status);
    } catch (...) {
        const std::string text = failure_text(std::current_exception());
        ctrl.clear_child();
        c.reset(); // kills and reaps a child that still runs
        guarded([&] { cb.error(text.c_str()); });
        return;
    }
    guarded([&] { cb.stopped(status); });
}

int run_process_sync(simple_proc& callbacks, const std::string& executable,
                     const std::vector<std::string>& args, int limit_s) {
    int result = no_status;
    try {
        child c(executable, args);
        guarded([&] { callbacks.started(c.pid()); });
        c.close_stdin();
        for (std::string chunk; c.read(chunk, limit_s); chunk.clear())
            guarded([&] { callbacks.cout(chunk); });
        int32_t status = no_status;
        if (c.wait_exit(exit_wait_ms, status)) result = status;
    } catch (const tarq::exception& e) {
        result = no_status;
        guarded([&] { callbacks.cout(tarq::format("error running: %1%", std::string(e.what()))); });
    } catch (...) {
        result = no_status;
        guarded([&] { callbacks.cout("error running: NA"); });
    }
    guarded([&] { callbacks.stopped(result); });
    return result;
}

} // namespace daemon_impl
