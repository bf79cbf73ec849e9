// An encoder owner for tests that keeps every byte sent and every callback.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "codec/server/encoder.h"
#include "foundation/io/netbuf.h"
#include "foundation/text/format.h"

namespace vask_test {

// Runs everything posted to the encoder so far.
inline void drain(const tarq::refc_obj<vask::encoder>& e) {
    // The promise lives on this stack frame; the wait keeps it alive until the posted task has set
    // it. Do not call this from the encoder's own executor, which the wait could block.
    std::promise<void> done;
    tarq::post(e->executor(),
               tarq::exec_fn{[](void* a) { static_cast<std::promise<void>*>(a)->set_value(); },
                             [](void*) {}, &done});
    done.get_future().wait();
}

// Bytes and callbacks go to two separate logs, so the order of a send relative to a callback is
// not kept.
class capture_owner final : public vask::encoder_ifc::transport {
  public:
    void send(netbuf& data) override { add(data.to_string(), {}); }
    void close() override { add({}, "close"); }
    void message(const std::string& text) override { add({}, "message " + text); }
    void user_active(bool active) override { add({}, tarq::format("user_active %1%", active)); }
    void black_screen_end(int32_t* result) override {
        add({}, tarq::format("black_screen_end %1%", *result));
    }
    void desktop_driver(uint32_t method) override {
        add({}, tarq::format("desktop_driver %1%", method));
    }
    void region(const vask::Rect& r) override {
        add({}, tarq::format("region %1%,%2%,%3%,%4%", r.x, r.y, r.w, r.h));
    }
    void pause(int32_t* position) override { add({}, tarq::format("pause %1%", *position)); }

    // Waits (up to 20 s) until at least n bytes were sent; returns them all.
    std::string wait_bytes(std::size_t n) {
        std::unique_lock lock(mutex_);
        // On a timeout the shorter text is returned, so the caller has to check the length.
        // take_bytes empties the same buffer, and n counts from there.
        cv_.wait_for(lock, std::chrono::seconds(20), [&] { return bytes_.size() >= n; });
        return bytes_;
    }
    bool wait_call(const std::string& call) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
            // The whole log is searched, so a call made before the wait counts too. The text must
            // match exactly, as in "close".
            for (const std::string& c : calls_)
                if (c == call) return true;
            return false;
        });
    }
    std::string take_bytes() {
        std::lock_guard lock(mutex_);
        return std::exchange(bytes_, {});
    }
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

  private:
    void add(const std::string& bytes, const std::string& call) {
        std::lock_guard lock(mutex_);
        bytes_ += bytes;
        // send passes an empty call, which adds no entry to calls_; an empty send still wakes the
        // waiters.
        if (!call.empty()) calls_.push_back(call);
        cv_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::string bytes_;
    std::vector<std::string> calls_;
};

} // namespace vask_test
