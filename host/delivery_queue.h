// The host's delivery thread of one session: what the peer sends reaches the
// plug-in's socket here, on a thread of its own, in sending order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

#include "foundation/io/netbuf.h"

namespace host {

// What a buffer from the peer is for.
enum class delivery : char {
    socket_data = 'd', // the peer socket's send: our socket's receive
    forwarded = 'f',   // a command the peer's plug-in forwarded: our socket's slot 7
    peer_gone = 'x',   // the link to the peer ended: our socket closes (never on the wire)
};

class delivery_queue {
  public:
    // May take the bytes over: each buffer is handed on once.
    using handler = std::function<void(delivery kind, netbuf&& bytes)>;

    explicit delivery_queue(handler h);
    // Delivers what is queued, then ends the thread.
    ~delivery_queue();
    delivery_queue(const delivery_queue&) = delete;
    delivery_queue& operator=(const delivery_queue&) = delete;

    static constexpr std::size_t no_hold = std::numeric_limits<std::size_t>::max();
    // Queues the buffer. With hold_above, returns only once the queue holds
    // at most that many bytes (or is ending): a reader of a socket that
    // pushes so stops reading, and TCP slows the sender, as the socket of a
    // host whose plug-in does not keep up would.
    void push(delivery kind, netbuf bytes, std::size_t hold_above = no_hold);
    // Returns once everything pushed before the call was delivered.
    void drain();
    // The bytes queued and not yet taken by the delivery thread.
    std::size_t held_bytes();

  private:
    void run();

    handler handler_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::pair<delivery, netbuf>> items_;
    std::size_t held_bytes_ = 0; // under lock_
    bool busy_ = false;
    bool ending_ = false;
    std::thread thread_;
};

} // namespace host
