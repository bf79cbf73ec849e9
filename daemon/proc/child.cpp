/*
 * Starts a program with pipes on its input and output, learns through a third pipe whether the
 * exec worked, and then follows the child by pidfd. The mutex guards how it ends: wait_exit, kill
 * and the destructor look under it whether the child is reaped, and from then on only the stored
 * status counts and no signal is sent. The pipe descriptors are not under that mutex. Callers
 * close the input if the program reads to its end, read until false, then wait for the exit.
 */
#include "daemon/proc/child.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <set>
#include <utility>

#include "foundation/base/exception.h"
#include "foundation/process/spawn_internal.h"

namespace daemon_impl {

namespace {

constexpr std::size_t read_block = 8192;
constexpr int ms_per_s = 1000;

int pidfd_open(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int pidfd_send_signal(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Leaves -1 behind, so closing the same variable again does nothing.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Closes whatever it still holds, also when the constructor throws; an end that must live on is
// taken out first.
struct pipe_ends {
    int read_end = -1, write_end = -1;
    ~pipe_ends() {
        close_fd(read_end);
        close_fd(write_end);
    }
};

void make_pipe(pipe_ends& p) {
    int fds[2];
    // Close-on-exec, so that programs other threads start do not inherit them.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw tarq::exception::error_from_errno("pipe", "init_");
    p.read_end = fds[0];
    p.write_end = fds[1];
}

// Poll that resumes after a signal; the result of the last poll.
int poll_one(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    int r;
    while ((r = ::poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
    }
    return r;
}

// A negative time means no limit, which poll knows as -1. A long one is capped: 3000000000 becomes
// 2147483647 and does not wrap to a negative number.
int clamp_ms(int64_t ms) {
    if (ms < 0) return -1;
    return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

} // namespace

child::child(const std::string& program, const std::vector<std::string>& args, int death_signal,
             bool own_group)
    : own_group_(own_group) {
    pipe_ends in, out, exec_report;
    make_pipe(in);
    make_pipe(out);
    make_pipe(exec_report);

    tarq::spawn::plan plan;
    tarq::spawn::prepare(plan, program, args);
    plan.path = program; // run as given, never searched on PATH
    plan.std_sources[STDIN_FILENO] = in.read_end;
    plan.std_sources[STDOUT_FILENO] = out.write_end;
    const std::set<int> keep{exec_report.write_end};
    tarq::spawn::set_keep(plan, &keep);
    plan.exec_error_fd = exec_report.write_end;
    plan.death_signal = death_signal;
    plan.own_group = own_group;

    const pid_t pid = tarq::spawn::start(plan);
    if (pid < 0) throw tarq::exception::error_from_errno("fork", "init_");
    // Our copy has to go before the read, which sees end of file only when no write end is left. A
    // successful exec thus gives 0 bytes, a failed one its errno as an int.
    close_fd(exec_report.write_end);
    int exec_error = 0;
    ssize_t got;
    while ((got = ::read(exec_report.read_end, &exec_error, sizeof exec_error)) < 0 &&
           errno == EINTR) {
    }
    // The forked process is reaped here because the destructor does not run for a constructor that
    // throws.
    if (got == static_cast<ssize_t>(sizeof exec_error)) {
        ::waitpid(pid, nullptr, 0);
        throw tarq::exception::error_from_errno_path("exec", "init_", program, exec_error);
    }
    pid_ = pid;
    // The child is not reaped yet, so its pid cannot name another process.
    pidfd_ = pidfd_open(pid);
    if (pidfd_ < 0) {
        // Saved because kill and waitpid may overwrite errno.
        const int err = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        throw tarq::exception::error_from_errno("pidfd_open", "init_", err);
    }
    // Only our two ends are kept. The child's ends close when the constructor returns; if our copy
    // of the output's write end stayed open, read would never see the end of output.
    stdin_fd_ = std::exchange(in.write_end, -1);
    stdout_fd_ = std::exchange(out.read_end, -1);
}

child::~child() {
    close_fd(stdin_fd_);
    close_fd(stdout_fd_);
    std::lock_guard<std::mutex> g(mutex_);
    if (!reaped_) {
        // The signals come before the blocking reap, which would otherwise last as long as the
        // child runs.
        pidfd_send_signal(pidfd_, SIGKILL);
        kill_group_locked();
        reap_locked(true);
    }
    close_fd(pidfd_);
}

void child::close_stdin() {
    close_fd(stdin_fd_);
}

bool child::read(std::string& out, int limit_s) {
    if (stdout_fd_ < 0) throw tarq::exception::error_in("read");
    // Only 0 means silence; a closed pipe also wakes the poll. The limit starts anew with each
    // call, so at 10 a child that writes every 9 seconds is never killed.
    if (limit_s > 0 && poll_one(stdout_fd_, limit_s * ms_per_s) == 0) {
        kill(killed_status);
        throw tarq::exception::error_in("read");
    }
    char block[read_block];
    ssize_t got;
    while ((got = ::read(stdout_fd_, block, sizeof block)) < 0 && errno == EINTR) {
    }
    if (got < 0) throw tarq::exception::error_in("read");
    // No process holds the write end any more. The child itself may still run, which wait_exit
    // finds out.
    if (got == 0) return false;
    out.append(block, static_cast<std::size_t>(got));
    return true;
}

bool child::wait_exit(int64_t timeout_ms, int32_t& status) {
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (reaped_) {
            status = status_;
            return true;
        }
    }
    // The pidfd turns readable when the child ends; it stays open while this
    // object lives, so no lock is needed around the wait.
    if (poll_one(pidfd_, clamp_ms(timeout_ms)) <= 0) return false;
    std::lock_guard<std::mutex> g(mutex_);
    // Another thread may have reaped the child between the poll and this lock; its stored status
    // then serves.
    if (!reaped_ && !reap_locked(false)) return false;
    status = status_;
    return true;
}

void child::kill(int32_t status) {
    std::lock_guard<std::mutex> g(mutex_);
    if (reaped_) return;
    kill_group_locked();
    // The first successful kill sets the status: kill(0) followed by kill(-9) reports 0.
    if (pidfd_send_signal(pidfd_, SIGKILL) == 0 && !killed_) {
        killed_ = true;
        kill_status_ = status;
    }
}

void child::kill_group_locked() {
    if (own_group_ && !reaped_) ::kill(-pid_, SIGKILL);
}

// Call with the mutex held and the child not yet reaped. False means that it still runs or that
// the wait failed.
bool child::reap_locked(bool block) {
    siginfo_t info{};
    int r;
    // Looked at first and reaped after its group has gone, while its pid still
    // names that group.
    while ((r = ::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info,
                         WEXITED | WNOWAIT | (block ? 0 : WNOHANG))) < 0 &&
           errno == EINTR) {
    }
    // With WNOHANG and a child still running, waitid succeeds and leaves si_pid at 0.
    if (r < 0 || info.si_pid == 0) return false;
    kill_group_locked();
    siginfo_t reaped{};
    while (::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &reaped, WEXITED) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    // Exit code 3 gives 3 and SIGTERM gives -15. SIGKILL gives the status passed to kill, or -9 if
    // kill sent none. A child that exits before the signal takes effect keeps its own code.
    if (info.si_code == CLD_EXITED)
        status_ = info.si_status;
    else if (killed_ && info.si_status == SIGKILL)
        status_ = kill_status_;
    else
        status_ = -info.si_status;
    return true;
}

} // namespace daemon_impl
