/*
 * Moves length-prefixed frames over a descriptor, looping until each transfer is whole. The public
 * functions pick a deadline or the no_deadline sentinel, and read_frame and write_frame pass it
 * unchanged to the header and payload transfers, so both share one time budget. Those loops try
 * the system call first and poll in wait_ready only when it would block. Errors travel through
 * errno; a failure may leave part of a frame consumed or sent, so the next frame boundary is then
 * lost.
 */
#include "foundation/ipc/ipc_frame.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <limits>

#include "foundation/base/checked.h"
#include "foundation/base/clock.h"

namespace tarq {

namespace {

constexpr int64_t no_deadline = std::numeric_limits<int64_t>::max();

// Until fd is ready for `events`; false with ETIMEDOUT once the deadline passed.
bool wait_ready(int fd, short events, int64_t deadline) {
    // The time left is computed afresh each round, so signals can't stretch the wait: with a
    // deadline of 5000, a poll begun at 4200 gets 800 ms, and one restarted after a signal at 4500
    // gets 500.
    for (;;) {
        int timeout = -1;
        if (deadline != no_deadline) {
            const int64_t left = deadline - relative_time();
            if (left <= 0) {
                errno = ETIMEDOUT;
                return false;
            }
            // poll takes an int; if a capped wait runs out, r is 0 and the loop goes round again.
            timeout = left > INT_MAX ? INT_MAX : static_cast<int>(left);
        }
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, timeout);
        if (r > 0) return true; // ready, or an error the next call reports
        if (r < 0 && errno != EINTR) return false;
    }
}

// With a deadline every call is a non-waiting one, so a blocking socket works too.
ssize_t recv_some(int fd, char* p, std::size_t n, int64_t deadline) {
    return deadline == no_deadline ? ::read(fd, p, n) : ::recv(fd, p, n, MSG_DONTWAIT);
}

ssize_t send_some(int fd, const char* p, std::size_t n, int64_t deadline) {
    const int flags = MSG_NOSIGNAL | (deadline == no_deadline ? 0 : MSG_DONTWAIT);
    const ssize_t put = ::send(fd, p, n, flags);
    // Descriptors that aren't sockets, such as pipes, work only without a deadline; MSG_NOSIGNAL
    // doesn't cover this write.
    if (put < 0 && errno == ENOTSOCK && deadline == no_deadline) return ::write(fd, p, n);
    return put;
}

bool read_until(int fd, void* buffer, std::size_t n, int64_t deadline) {
    char* p = static_cast<char*>(buffer);
    while (n > 0) {
        const ssize_t got = recv_some(fd, p, n, deadline);
        if (got > 0) {
            p += got;
            n -= static_cast<std::size_t>(got);
            continue;
        }
        if (got == 0) {
            errno = ECONNRESET; // the peer closed before the frame was complete
            return false;
        }
        if (errno == EINTR) continue;
        // A non-blocking descriptor gets here even without a deadline, and then waits
        // indefinitely.
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_ready(fd, POLLIN, deadline)) continue;
        return false;
    }
    return true;
}

bool write_until(int fd, const void* bytes, std::size_t n, int64_t deadline) {
    const char* p = static_cast<const char*>(bytes);
    while (n > 0) {
        const ssize_t put = send_some(fd, p, n, deadline);
        if (put >= 0) {
            p += put;
            n -= static_cast<std::size_t>(put);
            continue;
        }
        if (errno == EINTR) continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_ready(fd, POLLOUT, deadline))
            continue;
        return false;
    }
    return true;
}

bool read_frame(int fd, std::string& out, int64_t deadline) {
    uint32_t length = 0;
    if (!read_until(fd, &length, sizeof length, deadline)) return false;
    if (!checked::fits(length, max_ipc_frame)) {
        errno = EMSGSIZE;
        return false;
    }
    // On a failed payload read, out keeps this size with its contents incomplete.
    out.resize(length);
    return length == 0 || read_until(fd, out.data(), length, deadline);
}

bool write_frame(int fd, std::string_view payload, int64_t deadline) {
    if (!checked::fits(payload.size(), max_ipc_frame)) {
        errno = EMSGSIZE;
        return false;
    }
    // The size check above keeps this cast from truncating. A 5-byte payload puts 9 bytes on the
    // stream, an empty one just the 4 length bytes.
    const auto length = static_cast<uint32_t>(payload.size());
    return write_until(fd, &length, sizeof length, deadline) &&
           write_until(fd, payload.data(), payload.size(), deadline);
}

} // namespace

bool read_full(int fd, void* buffer, std::size_t n) {
    return read_until(fd, buffer, n, no_deadline);
}

bool write_full(int fd, const void* bytes, std::size_t n) {
    return write_until(fd, bytes, n, no_deadline);
}

bool read_ipc_frame(int fd, std::string& out) {
    return read_frame(fd, out, no_deadline);
}

bool write_ipc_frame(int fd, std::string_view payload) {
    return write_frame(fd, payload, no_deadline);
}

bool read_ipc_frame(int fd, std::string& out, int64_t deadline) {
    return read_frame(fd, out, deadline);
}

bool write_ipc_frame(int fd, std::string_view payload, int64_t deadline) {
    return write_frame(fd, payload, deadline);
}

} // namespace tarq
