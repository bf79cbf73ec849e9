// A session's link to a peer host in another process over one TCP
// connection. Each buffer travels as a frame: its kind byte, its length as
// four little-endian bytes, its bytes. The first frame each way ('v') carries
// the plug-in's protocol version. When the peer's stream ends (its host
// closed the connection or died) the local session closes its socket.
// A lone or large frame goes out at once when nothing waits (lone: the first
// for a while, or the first since the peer's latest frame came in); the
// frames of a burst go to a writer thread, which sends what waits in order,
// one sendmsg for many. A buffer handed over is held while it waits, never
// copied.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "host/host_session.h"

namespace host {

class tcp_link final : public peer_link {
  public:
    // Where the peer's frames go: false stops reading.
    using inbound = std::function<bool(delivery, netbuf&&)>;

    // Takes the connected descriptor; announces local_version at once.
    tcp_link(int fd, host_session& local, int32_t local_version);
    tcp_link(int fd, inbound deliver, int32_t local_version);
    ~tcp_link() override;

    bool send(delivery kind, const std::string& bytes) override;
    bool send_buffer(delivery kind, netbuf&& bytes) override;
    // Waits (at most 10 s) for the peer's announcement; 0 without one.
    int32_t peer_version() override;
    // Waits at most timeout_ms for the peer to close the connection; true when it did.
    bool wait_closed(int64_t timeout_ms);

    // The frames sent so far, by the way they left.
    struct frame_counts {
        uint64_t at_once = 0;        // from the calling thread
        uint64_t through_writer = 0; // queued for the writer thread, whole or in part
    };
    frame_counts counts();

  private:
    // What of a frame waits for the writer: bytes of its own (the head, and
    // what is left of a body the caller keeps), then the held buffer's pieces.
    struct waiting_frame {
        std::string copied;
        netbuf held;
        std::size_t size() const { return copied.size() + held.size(); }
    };

    // The frame's body is `copied`, then `held`.
    bool write_frame(char kind, std::string_view copied, netbuf&& held);
    void write_queued();
    void read_frames();

    int fd_;
    inbound deliver_;
    // The outgoing side: whole frames waiting, in order, behind the one being written.
    std::mutex write_lock_;
    std::condition_variable write_ready_, write_room_;
    std::deque<waiting_frame> queued_; // under write_lock_
    std::size_t queued_bytes_ = 0;     // under write_lock_
    bool writing_ = false;             // under write_lock_: a thread is writing to the socket
    bool write_failed_ = false;        // under write_lock_
    bool stop_writer_ = false;         // under write_lock_
    std::chrono::steady_clock::time_point last_frame_{}; // under write_lock_: the latest frame's
    frame_counts counts_;                                // under write_lock_
    // Set by the reader for each frame that comes in, taken by the next frame sent.
    std::atomic<bool> peer_spoke_{false};
    std::thread writer_;
    std::mutex lock_;
    std::condition_variable version_seen_;
    int32_t peer_version_ = -1; // under lock_
    bool closed_ = false;       // under lock_
    bool leaving_ = false;      // under lock_: this side ends the link
    std::thread reader_;
};

// A listening socket on the loopback address (port 0: any free port); -1 on failure.
int listen_loopback(uint16_t port, uint16_t* bound_port);
int accept_one(int listener);
int connect_loopback(uint16_t port);

} // namespace host
