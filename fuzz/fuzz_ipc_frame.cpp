// Any byte stream, as a peer would send it on a local socket and then close:
// read_ipc_frame takes frame after frame exactly as the stream's own length
// fields say, refuses a length above the limit before reading on, and fails on
// a frame cut short; each frame read writes back to the same bytes. The first
// byte chooses the reader (with or without a deadline) and a non-blocking socket.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/base/clock.h"
#include "foundation/fs/unique_fd.h"
#include "foundation/ipc/ipc_frame.h"
#include "fuzz_start.h"

namespace {

// The whole input must fit the socket's buffer: nobody reads while it is sent.
constexpr std::size_t max_stream = 64 * 1024;
constexpr int socket_buffer = 4 * max_stream;
// Never reached: the whole stream and its end are there before reading starts.
constexpr int64_t generous_ms = 60000;

struct socket_pair {
    tarq::unique_fd a, b;
};

socket_pair make_pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &socket_buffer, sizeof socket_buffer);
    return {tarq::unique_fd(fds[0]), tarq::unique_fd(fds[1])};
}

void send_all(int fd, const void* bytes, std::size_t n) {
    if (n != 0 && ::send(fd, bytes, n, MSG_DONTWAIT) != static_cast<ssize_t>(n)) std::abort();
}

// What the peer sees of one frame written back.
std::string written_back(const std::string& payload) {
    socket_pair p = make_pair();
    if (!tarq::write_ipc_frame(p.a.get(), payload)) std::abort();
    p.a.reset();
    std::string bytes;
    char block[4096];
    for (ssize_t got; (got = tarq::read_some(p.b.get(), block, sizeof block)) > 0;)
        bytes.append(block, static_cast<std::size_t>(got));
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_start();
    if (size == 0 || size > max_stream) return 0;
    const bool with_deadline = data[0] & 1;
    const bool non_blocking = data[0] & 2;
    const std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);

    socket_pair p = make_pair();
    send_all(p.a.get(), stream.data(), stream.size());
    p.a.reset();
    if (non_blocking) ::fcntl(p.b.get(), F_SETFL, O_NONBLOCK);

    std::size_t at = 0;
    for (;;) {
        std::string frame = "stale";
        const bool read = with_deadline ? tarq::read_ipc_frame(p.b.get(), frame,
                                                               tarq::relative_time() + generous_ms)
                                        : tarq::read_ipc_frame(p.b.get(), frame);
        const int error = errno;
        const std::size_t left = stream.size() - at;
        uint32_t length = 0;
        if (left >= sizeof length) std::memcpy(&length, stream.data() + at, sizeof length);
        if (left < sizeof length) {
            if (read || error != ECONNRESET) std::abort();
            return 0;
        }
        if (length > tarq::max_ipc_frame) {
            if (read || error != EMSGSIZE) std::abort();
            return 0;
        }
        if (left - sizeof length < length) {
            if (read || error != ECONNRESET) std::abort();
            return 0;
        }
        const std::size_t frame_size = sizeof length + length;
        if (!read || frame != stream.substr(at + sizeof length, length) ||
            written_back(frame) != stream.substr(at, frame_size))
            std::abort();
        at += frame_size;
    }
}
