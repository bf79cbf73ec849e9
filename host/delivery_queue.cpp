#include "host/delivery_queue.h"

namespace host {

delivery_queue::delivery_queue(handler h) : handler_(std::move(h)), thread_([this] { run(); }) {}

delivery_queue::~delivery_queue() {
    {
        std::lock_guard<std::mutex> g(lock_);
        ending_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void delivery_queue::push(delivery kind, std::string bytes) {
    {
        std::lock_guard<std::mutex> g(lock_);
        items_.emplace_back(kind, std::move(bytes));
    }
    wake_.notify_all();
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
        busy_ = true;
        l.unlock();
        handler_(item.first, std::move(item.second));
        l.lock();
        busy_ = false;
        wake_.notify_all();
    }
}

} // namespace host
