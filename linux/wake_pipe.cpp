/*
 * Lets other code interrupt a poll() by writing a byte into a non-blocking pipe that wait()
 * watches beside the caller's descriptor; take() has to drain it, or the next wait() returns at
 * once.
 */
#include "linux/wake_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/base/exception.h"

namespace vask_linux {

namespace {

constexpr int max_retries = 100;

} // namespace

wake_pipe::wake_pipe(const char* owner) {
    int result = -1;
    for (int i = 0;
         i < max_retries && (result = pipe2(fds_, O_CLOEXEC | O_NONBLOCK)) != 0 && errno == EINTR;
         ++i) {
    }
    if (result != 0) throw tarq::exception::error_from_errno(owner, "pipe");
}

wake_pipe::~wake_pipe() {
    for (int fd : fds_)
        if (fd >= 0) close(fd);
}

void wake_pipe::post(char byte) {
    for (int i = 0; i < max_retries; ++i)
        if (write(fds_[1], &byte, 1) == 1 || errno != EINTR) return;
}

bool wake_pipe::wait(int fd, int timeout_ms, bool& fd_ready, bool& pipe_ready) {
    pollfd p[2] = {{fd, POLLIN, 0}, {fds_[0], POLLIN, 0}};
    // Each repeat starts the full time-out again, so signals can stretch the wait.
    int n = -1;
    for (int i = 0; i < max_retries && (n = poll(p, 2, timeout_ms)) < 0 && errno == EINTR; ++i) {
    }
    // A hang-up or error counts as ready, so the caller goes on to read and meets the failure
    // there.
    fd_ready = n > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    pipe_ready = n > 0 && (p[1].revents & POLLIN) != 0;
    return n >= 0;
}

std::string wake_pipe::take() {
    std::string bytes;
    char buffer[64];
    // Reads until the empty pipe fails with EAGAIN, which ends the loop instead of blocking.
    for (ssize_t n; (n = read(fds_[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR);)
        if (n > 0) bytes.append(buffer, static_cast<std::size_t>(n));
    return bytes;
}

} // namespace vask_linux
