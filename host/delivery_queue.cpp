/*
 * Hands pushed buffers one at a time, in order, to the handler on the queue's own thread. Pushers,
 * drain and that thread share one lock and one condition variable, so a notify wakes all of them
 * and each rechecks its own condition.
 */
#include "host/delivery_queue.h"

namespace host {

// thread_ is declared last, so run finds the other members built.
delivery_queue::delivery_queue(handler h) : handler_(std::move(h)), thread_([this] { run(); }) {}

delivery_queue::~delivery_queue() {
    {
        std::lock_guard<std::mutex> g(lock_);
        ending_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void delivery_queue::push(delivery kind, netbuf bytes, std::size_t hold_above) {
    std::unique_lock<std::mutex> l(lock_);
    held_bytes_ += bytes.size();
    items_.emplace_back(kind, std::move(bytes));
    wake_.notify_all();
    if (hold_above != no_hold) wake_.wait(l, [&] { return held_bytes_ <= hold_above || ending_; });
}

std::size_t delivery_queue::held_bytes() {
    std::lock_guard<std::mutex> g(lock_);
    return held_bytes_;
}

void delivery_queue::drain() {
    std::unique_lock<std::mutex> l(lock_);
    wake_.wait(l, [this] { return items_.empty() && !busy_; });
}

void delivery_queue::run() {
    std::unique_lock<std::mutex> l(lock_);
    for (;;) {
        wake_.wait(l, [this] { return ending_ || !items_.empty(); });
        if (items_.empty()) return;
        auto item = std::move(items_.front());
        items_.pop_front();
        held_bytes_ -= item.second.size();
        // Tells drain that a buffer taken off the queue is still being delivered while the lock is
        // open.
        busy_ = true;
        wake_.notify_all(); // a held push may go on
        l.unlock();
        handler_(item.first, std::move(item.second));
        l.lock();
        busy_ = false;
        wake_.notify_all();
    }
}

} // namespace host
