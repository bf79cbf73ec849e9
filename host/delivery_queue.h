// The host's delivery thread of one session: what the peer sends reaches the
// plug-in's socket here, on a thread of its own, in sending order.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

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
    using handler = std::function<void(delivery kind, std::string&& bytes)>;

    explicit delivery_queue(handler h);
    // Delivers what is queued, then ends the thread.
    ~delivery_queue();
    delivery_queue(const delivery_queue&) = delete;
    delivery_queue& operator=(const delivery_queue&) = delete;

    void push(delivery kind, std::string bytes);
    // Returns once everything pushed before the call was delivered.
    void drain();

  private:
    void run();

    handler handler_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::pair<delivery, std::string>> items_;
    bool busy_ = false;
    bool ending_ = false;
    std::thread thread_;
};

} // namespace host
