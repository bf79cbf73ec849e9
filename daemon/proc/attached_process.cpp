/*
 * Opens a pidfd for a process that runs already, wraps it in a control object and posts a pool
 * task that blocks until the process ends. The task and the caller each hold the control by
 * reference count, so the descriptor stays open until both have let go. The start is reported on
 * the calling thread, the exit on the pool thread.
 */
#include "daemon/proc/attached_process.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>

#include "foundation/log/log.h"
#include "foundation/task/scheduler_pool.h"
#include "foundation/task/task.h"

namespace daemon_impl {

namespace {

const tarq::log_ctx attach_log("running");
constexpr int32_t unknown_status = 0;

class attached_ctrl final : public os_proc_ctrl {
  public:
    explicit attached_ctrl(int pidfd) : pidfd_(pidfd) {}
    ~attached_ctrl() override { ::close(pidfd_); }

    void terminate() override {
        std::lock_guard<std::mutex> g(mutex_);
        // Tested under the mutex that wait_end takes to set ended_, so once the watch has seen the
        // end no signal goes out.
        if (!ended_) ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
    }

    // Returns once the process has ended; the descriptor turns readable then.
    void wait_end() {
        pollfd p{pidfd_, POLLIN, 0};
        // Waits without a time limit and without the mutex, so terminate can get in meanwhile; an
        // interrupted poll is simply repeated.
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
        std::lock_guard<std::mutex> g(mutex_);
        ended_ = true;
    }

  private:
    std::mutex mutex_;
    const int pidfd_;
    bool ended_ = false;
};

void report(const tarq::refc_obj<os_proc_cb>& callbacks, const char* text) {
    try {
        callbacks->error(text);
    } catch (...) {
        tarq::log_dropped(
            "running",
            "the error is the last report; a callback that fails on it has nothing left to tell");
    }
}

void watch(const tarq::refc_obj<os_proc_ctrl>& control,
           const tarq::refc_obj<os_proc_cb>& callbacks) {
    // The cast holds because attach_process, which alone posts this task, passes the attached_ctrl
    // it has just made.
    static_cast<attached_ctrl&>(*control).wait_end();
    try {
        callbacks->stopped(unknown_status);
    } catch (...) {
        tarq::log_dropped(
            "running",
            "the exit is the last report; a callback that fails on it has nothing left to tell");
    }
}

} // namespace

tarq::refc_obj<os_proc_ctrl> attach_process(int64_t pid,
                                            const tarq::refc_obj<os_proc_cb>& callbacks,
                                            const std::string& session) {
    if (pid == 0) {
        report(callbacks, "null process provided");
        // No task is posted on this path, so the error is the only report and the caller gets an
        // empty control.
        return {};
    }
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (pidfd < 0) {
        // Logged before the report, since the callback may change errno.
        TARQ_LOG(attach_log, "cannot watch %1%: %2%", pid, tarq::errno_text());
        report(callbacks, "invalid process provided");
        return {};
    }
    tarq::refc_obj<os_proc_ctrl> control(new attached_ctrl(pidfd));
    try {
        if (!session.empty()) callbacks->session(session);
        callbacks->started(pid);
    } catch (...) {
        tarq::log_dropped("running", "a callback that fails on the start still hears the exit");
    }
    // Posted after the start reports, so that stopped cannot overtake started even if the process
    // has ended by now.
    tarq::post_task(attach_log, tarq::scheduler_pool(), &watch, control, callbacks);
    return control;
}

} // namespace daemon_impl
