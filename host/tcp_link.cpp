#include "host/tcp_link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <string_view>
#include <vector>

namespace host {

namespace {

constexpr char version_frame = 'v';
// Larger frames are a broken peer, not a stream update.
constexpr uint32_t max_frame = 64u << 20;

// Frames waiting beyond this hold their senders, as a full socket would.
constexpr std::size_t max_queued_bytes = std::size_t{8} << 20;
// How long a closing link lets waiting frames out to a peer that still reads.
constexpr auto drain_time = std::chrono::seconds(2);
constexpr std::size_t head_bytes = 5;
// A frame leaves from the calling thread when nothing waits and it is either
// this large, as handing it to the writer would cost more than its own
// send, or lone: the first for a while, or the first since a frame of the
// peer's came in (an answer the peer may be waiting for, as in a round trip;
// no wait for the writer). Other frames (a burst of acknowledgements, file
// headers, small files' data) go to the writer, so that they leave in few
// sendmsg calls and the caller does not run the connection's send path for
// each.
constexpr std::size_t direct_frame_bytes = std::size_t{64} << 10;
constexpr auto burst_gap = std::chrono::milliseconds(1);

// Sends parts[first..count) in order, advancing first and the part it stops
// in past what went out; with MSG_DONTWAIT it stops when the socket is full.
// False when the connection failed.
bool write_parts(int fd, iovec* parts, std::size_t count, std::size_t& first, int flags) {
    while (first < count) {
        if (parts[first].iov_len == 0) {
            ++first;
            continue;
        }
        msghdr message{};
        message.msg_iov = parts + first;
        message.msg_iovlen = std::min<std::size_t>(count - first, IOV_MAX);
        const ssize_t w = ::sendmsg(fd, &message, MSG_NOSIGNAL | flags);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && (flags & MSG_DONTWAIT))
            return true;
        if (w <= 0) return false;
        for (auto left = static_cast<std::size_t>(w); left > 0;) {
            iovec& part = parts[first];
            const std::size_t taken = std::min(left, part.iov_len);
            part.iov_base = static_cast<char*>(part.iov_base) + taken;
            part.iov_len -= taken;
            left -= taken;
            if (part.iov_len == 0) ++first;
        }
    }
    return true;
}

void add_pieces(const netbuf& buffer, std::vector<iovec>& parts) {
    for (netbuf::iterator it(buffer); it.valid(); it.next()) {
        uint8_t* bytes = nullptr;
        uint32_t length = 0;
        it.get(&bytes, &length);
        if (length != 0) parts.push_back({bytes, length});
    }
}

// n bytes at the end of the buffer, not cleared, for a frame's body to be
// received into. Exactly n: a size class would hold a 16 KiB frame in a
// 64 KiB block while it waits for the plug-in.
char* receive_block(netbuf& buffer, uint32_t n) {
    const netbuf_fn_table& table = netbuf_fn_table::installed();
    void* block = table.alloc_block(static_cast<int32_t>(n));
    table.adopt(buffer.handle(), block, static_cast<int32_t>(n), 1);
    return static_cast<char*>(block);
}

bool read_all(int fd, char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t r = ::recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

void put_le32(char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

uint32_t from_le32(const char* p) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= static_cast<uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    return v;
}

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

} // namespace

tcp_link::tcp_link(int fd, host_session& local, int32_t local_version)
    : tcp_link(fd, local.inbound_entry(), local_version) {}

tcp_link::tcp_link(int fd, inbound deliver, int32_t local_version)
    : fd_(fd), deliver_(std::move(deliver)) {
    // Frames are whole messages (a small acknowledgement lets the peer send
    // on): each goes out at once.
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    writer_ = std::thread([this] { write_queued(); });
    char version[4];
    put_le32(version, static_cast<uint32_t>(local_version));
    write_frame(version_frame, std::string_view(version, sizeof version), netbuf());
    reader_ = std::thread([this] { read_frames(); });
}

tcp_link::~tcp_link() {
    {
        std::unique_lock<std::mutex> l(write_lock_);
        // Frames already taken reach a peer that still reads.
        write_room_.wait_for(l, drain_time,
                             [&] { return (queued_.empty() && !writing_) || write_failed_; });
        stop_writer_ = true;
        write_ready_.notify_all();
    }
    {
        std::lock_guard<std::mutex> g(lock_);
        leaving_ = true;
    }
    ::shutdown(fd_, SHUT_RDWR);
    writer_.join();
    reader_.join();
    ::close(fd_);
}

// Head and body in one call: as two small sends, Nagle holds the body until
// the head is acknowledged, and the peer delays that acknowledgement. A lone
// or large frame goes out from the calling thread; what the socket cannot
// take yet waits for the writer, and so does every frame behind it. The body's
// pieces are written where they lie; of what must wait, the held buffer stays
// as it is and only the head and the caller's own bytes are copied.
bool tcp_link::write_frame(char kind, std::string_view copied, netbuf&& held) {
    const std::size_t size = copied.size() + held.size();
    if (size > max_frame) return false;
    char head[head_bytes];
    head[0] = kind;
    put_le32(head + 1, static_cast<uint32_t>(size));
    const auto now = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> l(write_lock_);
    if (write_failed_) return false;
    const bool answer = peer_spoke_.exchange(false, std::memory_order_relaxed);
    const bool lone = answer || now - last_frame_ >= burst_gap;
    last_frame_ = now;
    if ((lone || size >= direct_frame_bytes) && !writing_ && queued_.empty()) {
        writing_ = true;
        l.unlock();
        std::vector<iovec> parts;
        parts.push_back({head, head_bytes});
        parts.push_back({const_cast<char*>(copied.data()), copied.size()});
        add_pieces(held, parts);
        std::size_t first = 0;
        const bool sent = write_parts(fd_, parts.data(), parts.size(), first, MSG_DONTWAIT);
        std::size_t left = 0;
        for (std::size_t i = first; i < parts.size(); ++i)
            left += parts[i].iov_len;
        waiting_frame rest;
        if (sent && left > 0) {
            // The frame's last `left` bytes: the unsent end of its head and
            // copied part, then the held buffer past what went out.
            const std::string_view own[] = {std::string_view(head, head_bytes), copied};
            std::size_t skip = head_bytes + size - left;
            for (const std::string_view part : own) {
                const std::size_t taken = std::min(skip, part.size());
                rest.copied.append(part.substr(taken));
                skip -= taken;
            }
            held.consume_front(skip);
            rest.held = std::move(held);
        }
        l.lock();
        writing_ = false;
        if (!sent) {
            write_failed_ = true;
        } else if (left > 0) {
            ++counts_.through_writer;
            queued_bytes_ += left;
            queued_.push_front(std::move(rest));
        } else {
            ++counts_.at_once;
        }
        if (!queued_.empty()) write_ready_.notify_one();
        write_room_.notify_all();
        return sent;
    }
    write_room_.wait(l, [&] { return queued_bytes_ < max_queued_bytes || write_failed_; });
    if (write_failed_) return false;
    ++counts_.through_writer;
    waiting_frame frame;
    frame.copied.reserve(head_bytes + copied.size());
    frame.copied.append(head, head_bytes);
    frame.copied.append(copied);
    frame.held = std::move(held);
    queued_bytes_ += head_bytes + size;
    queued_.push_back(std::move(frame));
    if (!writing_) write_ready_.notify_one();
    return true;
}

// The writer thread: everything waiting leaves in as few sendmsg calls as the
// socket allows.
void tcp_link::write_queued() {
    std::unique_lock<std::mutex> l(write_lock_);
    for (;;) {
        write_ready_.wait(l, [&] {
            return (!queued_.empty() && !writing_) || (stop_writer_ && queued_.empty());
        });
        if (queued_.empty()) return;
        std::deque<waiting_frame> batch;
        batch.swap(queued_);
        queued_bytes_ = 0;
        writing_ = true;
        write_room_.notify_all();
        l.unlock();
        std::vector<iovec> parts;
        parts.reserve(batch.size() * 2);
        for (waiting_frame& frame : batch) {
            parts.push_back({frame.copied.data(), frame.copied.size()});
            add_pieces(frame.held, parts);
        }
        std::size_t first = 0;
        const bool sent = write_parts(fd_, parts.data(), parts.size(), first, 0);
        // The held buffers go back to their chunks' owners here, unlocked.
        batch.clear();
        l.lock();
        writing_ = false;
        if (!sent) {
            write_failed_ = true;
            queued_.clear();
            queued_bytes_ = 0;
        }
        write_room_.notify_all();
    }
}

bool tcp_link::send(delivery kind, const std::string& bytes) {
    return write_frame(static_cast<char>(kind), bytes, netbuf());
}

bool tcp_link::send_buffer(delivery kind, netbuf&& bytes) {
    return write_frame(static_cast<char>(kind), {}, std::move(bytes));
}

tcp_link::frame_counts tcp_link::counts() {
    std::lock_guard<std::mutex> g(write_lock_);
    return counts_;
}

int32_t tcp_link::peer_version() {
    std::unique_lock<std::mutex> l(lock_);
    version_seen_.wait_for(l, std::chrono::seconds(10), [this] { return peer_version_ >= 0; });
    return peer_version_ < 0 ? 0 : peer_version_;
}

void tcp_link::read_frames() {
    for (;;) {
        char head[head_bytes];
        if (!read_all(fd_, head, sizeof head)) break;
        const uint32_t n = from_le32(head + 1);
        if (n > max_frame) break;
        netbuf bytes;
        char* body = n ? receive_block(bytes, n) : nullptr;
        if (n && !read_all(fd_, body, n)) break;
        peer_spoke_.store(true, std::memory_order_relaxed);
        if (head[0] == version_frame && n == 4) {
            std::lock_guard<std::mutex> g(lock_);
            peer_version_ = static_cast<int32_t>(from_le32(body));
            version_seen_.notify_all();
        } else if (head[0] == static_cast<char>(delivery::socket_data) ||
                   head[0] == static_cast<char>(delivery::forwarded)) {
            if (!deliver_(static_cast<delivery>(head[0]), std::move(bytes))) break;
        }
    }
    // Our side of the connection closes too, so it does not linger half-open.
    ::shutdown(fd_, SHUT_RDWR);
    bool lost = false;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (peer_version_ < 0) peer_version_ = 0;
        closed_ = true;
        lost = !leaving_;
        version_seen_.notify_all();
    }
    // The end of the peer's stream (a peer killed included) reaches the session once.
    if (lost) deliver_(delivery::peer_gone, {});
}

bool tcp_link::wait_closed(int64_t timeout_ms) {
    std::unique_lock<std::mutex> l(lock_);
    return version_seen_.wait_for(l, std::chrono::milliseconds(timeout_ms),
                                  [this] { return closed_; });
}

int listen_loopback(uint16_t port, uint16_t* bound_port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a = loopback(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    if (bound_port) *bound_port = ntohs(a.sin_port);
    return fd;
}

int accept_one(int listener) {
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

int connect_loopback(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace host
