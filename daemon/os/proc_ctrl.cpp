/*
 * Follows one request or process to its end and passes the news to the callbacks. A watch looks at
 * the process every half second through a delayed task on os_queue, and each look asks for the
 * next until the process has ended; end_watch then clears the pid and makes the last report. An
 * error or an exit takes the callbacks out, so whichever comes first is the last thing they hear.
 * Ending a watched process makes no report by itself: the exit still arrives through the next
 * poll.
 */
#include "daemon/os/proc_ctrl.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "daemon/os/os_sys.h"
#include "foundation/base/exception.h"
#include "foundation/log/log.h"
#include "foundation/task/task.h"

namespace daemon_impl {

namespace {

constexpr int waitpid_attempts = 101;

std::atomic<uint64_t> control_counter{0};

// An exit with code 3 gives 3 and an end by SIGTERM (15) gives -15. SIGKILL, the signal
// do_terminate sends, gives 0, so a process ended on request reads like a normal end.
int32_t exit_status_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGKILL ? 0 : -WTERMSIG(status);
    return 0;
}

} // namespace

proc_ctrl::proc_ctrl(tarq::refc_obj<os_proc_cb> callbacks)
    : name_("proc." + std::to_string(control_counter.fetch_add(1)) + "."),
      callbacks_(std::move(callbacks)) {}

proc_ctrl::~proc_ctrl() {
    if (pidfd_ >= 0) ::close(pidfd_);
}

void proc_ctrl::terminate() {
    // The reference held by the task keeps the object alive until do_terminate has run on the
    // queue.
    tarq::refc_obj<proc_ctrl> self(this);
    const tarq::log_ctx log("terminate", &name_);
    tarq::post_task(log, os_queue(), [self] { self->do_terminate(); });
}

void proc_ctrl::do_terminate() {
    const tarq::log_ctx log("terminate", &name_);
    TARQ_LOG(log, "stop: %1% pid: %2% ctrl: %3%", stopped ? 1 : 0, pid_, inner ? 1 : 0);
    if (stopped) return;
    stopped = true;
    if (tarq::refc_obj<os_proc_ctrl> agent_side = std::move(inner)) agent_side->terminate();
    if (pid_ == 0) return;
    // A watched child has no pidfd and is signalled by pid: the number stays taken until waitpid
    // has reaped it, and end_watch zeroes pid_ right after.
    if (pidfd_ >= 0)
        ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
    else
        ::kill(pid_, SIGKILL);
}

tarq::refc_obj<os_proc_cb> proc_ctrl::take_callbacks() {
    // The field is null before the caller reports, so a callback that calls back into this object
    // cannot cause a second final report.
    return std::exchange(callbacks_, tarq::refc_obj<os_proc_cb>());
}

void proc_ctrl::set_callbacks(tarq::refc_obj<os_proc_cb> callbacks) {
    callbacks_ = std::move(callbacks);
}

void proc_ctrl::report_error(const char* text) {
    if (tarq::refc_obj<os_proc_cb> cb = take_callbacks()) try {
            cb->error(text);
        } catch (...) {
            tarq::log_dropped("proc_ctrl", "the error is the last report; a callback that fails on "
                                           "it has nothing left to tell");
        }
}

void proc_ctrl::report_exit(int32_t status) {
    if (tarq::refc_obj<os_proc_cb> cb = take_callbacks()) try {
            cb->stopped(status);
        } catch (...) {
            tarq::log_dropped("proc_ctrl", "the exit is the last report; a callback that fails on "
                                           "it has nothing left to tell");
        }
}

void proc_ctrl::report_session(const std::string& session) {
    if (callbacks_) try {
            callbacks_->session(session);
        } catch (...) {
            tarq::log_dropped("proc_ctrl",
                              "a callback that fails on the session still hears the exit");
        }
}

void proc_ctrl::report_started(int64_t pid) {
    if (callbacks_) try {
            callbacks_->started(pid);
        } catch (...) {
            tarq::log_dropped("proc_ctrl",
                              "a callback that fails on the start still hears the exit");
        }
}

void proc_ctrl::watch_child(pid_t pid) {
    pid_ = pid;
    schedule_poll(true);
}

void proc_ctrl::watch_foreign(pid_t pid) {
    pid_ = pid;
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    schedule_poll(false);
}

void proc_ctrl::schedule_poll(bool child) {
    tarq::refc_obj<proc_ctrl> self(this);
    try {
        post_delayed(os_queue(), proc_poll_ms, [self, child] {
            if (child)
                self->poll_child(waitpid_attempts);
            else
                self->poll_foreign();
        });
    } catch (...) {
        // Without a poll nobody would hear of the end: report it lost now.
        end_watch(0);
    }
}

void proc_ctrl::poll_child(int attempts_left) {
    int status = 0;
    const pid_t rc = ::waitpid(pid_, &status, WNOHANG);
    if (rc == 0) return schedule_poll(true);
    if (rc == pid_) return end_watch(exit_status_of(status));
    // An interrupted waitpid is repeated at once, up to 101 calls in one poll; after that, or on
    // another error, errno itself becomes the reported status.
    if (errno == EINTR && attempts_left > 1) return poll_child(attempts_left - 1);
    end_watch(errno);
}

void proc_ctrl::poll_foreign() {
    bool ended = false;
    if (pidfd_ >= 0) {
        pollfd p{pidfd_, POLLIN, 0};
        // A pidfd becomes readable when its process ends; the zero timeout keeps the queue from
        // blocking.
        ended = ::poll(&p, 1, 0) > 0;
    } else {
        ended = ::kill(pid_, 0) != 0 && errno == ESRCH;
    }
    if (!ended) return schedule_poll(false);
    // Not our child: its exit code is not ours to read.
    end_watch(0);
}

void proc_ctrl::end_watch(int32_t status) {
    pid_ = 0;
    stopped = true;
    report_exit(status);
}

} // namespace daemon_impl
