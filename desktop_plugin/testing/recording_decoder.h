// A stand-in for the decoder behind an input proxy: it records every call as
// a line of text, in order, and answers unicode_keys as told.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "codec/client/input_proxy.h"

namespace desktop_test {

class recording_decoder final : public vask::input_proxy {
  public:
    std::atomic<bool> unicode{false};

    void visible(bool on) override { note(std::string("visible ") + (on ? "1" : "0")); }
    void focus(bool on) override { note(std::string("focus ") + (on ? "1" : "0")); }
    void pointer(const vask::Point& p, uint32_t buttons) override {
        note("pointer " + std::to_string(p.x) + "," + std::to_string(p.y) + " " + hex(buttons));
    }
    void key(uint32_t kind, uint32_t down, uint32_t key) override {
        note(std::string(kind ? "unicode " : "key ") + (down ? "down " : "up ") + hex(key));
    }
    bool unicode_keys() override { return unicode.load(); }
    void shortcut(uint32_t&) override {}

    std::vector<std::string> take() {
        std::lock_guard<std::mutex> g(lock_);
        return std::exchange(calls_, {});
    }
    // Waits (at most 5 s) until n calls are there.
    bool wait_for(std::size_t n) {
        std::unique_lock<std::mutex> g(lock_);
        return changed_.wait_for(g, std::chrono::seconds(5), [&] { return calls_.size() >= n; });
    }

    static std::string hex(uint32_t v) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%x", v);
        return text;
    }

  private:
    void note(std::string line) {
        {
            std::lock_guard<std::mutex> g(lock_);
            calls_.push_back(std::move(line));
        }
        changed_.notify_all();
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> calls_;
};

} // namespace desktop_test
