/*
 * Runs a program to its end under a deadline, and waits for events on one descriptor. For a
 * program, a spawn plan is prepared, marked for detaching if asked, and started; the parent then
 * alternates between a non-blocking waitpid and a short sleep until the child ends or its time is
 * up.
 */
#include "foundation/process/process.h"

#include <poll.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <ctime>

#include "foundation/base/clock.h"
#include "foundation/base/exception.h"
#include "foundation/process/spawn_internal.h"

namespace tarq {

namespace {
constexpr int64_t poll_interval_ms = 100;
constexpr int detach_timeout = -1;

pid_t wait_blocking(pid_t pid, int& status) {
    pid_t r;
    do
        r = ::waitpid(pid, &status, 0);
    while (r < 0 && errno == EINTR);
    return r;
}
} // namespace

namespace detail {

int64_t process_clock_s() {
    return relative_time() / 1000;
}

void sleep_poll_interval() {
    timespec t{0, poll_interval_ms * 1000000};
    // nanosleep writes the unslept rest back into t, so a signal does not lengthen the pause.
    while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

} // namespace detail

int system(const std::string& program, const std::vector<std::string>& args, int timeout_s) {
    const bool detach = timeout_s == detach_timeout;
    // In whole seconds and compared with "past", not "reached": 10 seconds asked for at 5.9 give
    // deadline 15, which passes at 16.0. The wait is thus never cut short, but may last up to a
    // second longer. A detached start does not read it.
    const int64_t deadline = detail::process_clock_s() + timeout_s;
    spawn::plan plan;
    spawn::prepare(plan, program, args);
    plan.detach = detach;
    const pid_t pid = spawn::start(plan);
    if (pid < 0) throw exception::error_in("system");
    int status = 0;
    if (detach) {
        wait_blocking(pid, status); // the intermediate process, gone at once
        return 0;
    }
    for (;;) {
        if (detail::deadline_passed(deadline)) {
            ::kill(pid, SIGKILL);
            // The killed child must still be reaped, or it would stay a zombie.
            wait_blocking(pid, status);
            throw exception::error_in("system");
        }
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        // Zero means the child is still running; that and an interrupted call both go on to the
        // sleep.
        if (r < 0 && errno != EINTR) throw exception::error_in("system");
        if (r == pid) return spawn::exit_status(status);
        detail::sleep_poll_interval();
    }
}

void wait_for_event(int fd, bool* readable, bool* writable, bool* error, int timeout_s) {
    pollfd p{fd, 0, 0};
    if (readable) p.events |= POLLIN;
    if (writable) p.events |= POLLOUT;
    // Widened before multiplying and then capped: 3000000 seconds would be 3000000000 ms, more
    // than poll's int can hold.
    const int64_t ms = timeout_s < 0 ? -1 : std::min<int64_t>(int64_t{timeout_s} * 1000, INT_MAX);
    int n;
    while ((n = ::poll(&p, 1, static_cast<int>(ms))) < 0) {
        if (errno != EINTR) throw exception::error_from_errno("poll", "wait_for_event");
    }
    if (n == 0) p.revents = 0;
    // A hang-up counts as readable, so that the caller goes on to read and meets the end of the
    // stream.
    if (readable) *readable = (p.revents & (POLLIN | POLLHUP)) != 0;
    if (writable) *writable = (p.revents & POLLOUT) != 0;
    if (error) *error = (p.revents & (POLLERR | POLLNVAL)) != 0;
}

} // namespace tarq
