// The server thread of one tarq::ipc. It accepts every connection at once and
// reads up to max_pending_connections requests side by side, each within its
// deadline, so silent clients cannot keep a real one waiting: when the table is
// full the oldest unfinished request gives way. Complete requests go to
// worker threads, at most max_concurrent handler calls at a time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "foundation/fs/unique_fd.h"
#include "foundation/ipc/ipc.h"
#include "foundation/task/thread.h"
#include "foundation/task/thread_pool.h"

namespace tarq {

class pipe_server : public thread {
  public:
    static constexpr std::size_t max_pending_connections = 64;

    pipe_server(int listen_fd, ipc& handler, int32_t io_timeout_ms, bool restricted,
                int32_t max_concurrent);
    // Ends the loop, closes the connections not yet handed over and waits for
    // the handler calls under way.
    ~pipe_server() override;

  protected:
    void run() override;

  private:
    struct connection {
        unique_fd fd;
        ipc_peer peer;
        int64_t deadline;
        std::string frame; // the length field and as much payload as arrived
        bool complete = false;
    };
    struct request_unit;

    bool accepts(const ipc_peer& peer) const;
    void accept_all();
    bool read_more(connection& c);
    void expire(int64_t now);
    void dispatch();
    void finished();
    void wake(char reason);
    bool room_to_accept() const;

    unique_fd listen_fd_;
    ipc& handler_;
    std::atomic<bool> stopping_{false}; // the wake-up pipe may be too full for one more byte
    unique_fd wake_read_;
    unique_fd wake_write_;
    const int32_t io_timeout_ms_;
    const bool restricted_;
    const int32_t max_concurrent_;
    std::deque<connection> connections_; // in order of arrival; server thread only
    thread_pool workers_;
    std::mutex mutex_;
    std::condition_variable idle_;
    int32_t in_flight_ = 0; // handed to workers and not yet released
};

} // namespace tarq
