// A recording owner for vask::decoder over the stand-in host's memory frames,
// and builders of scripted server bytes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "codec/client/decoder.h"
#include "codec/common/messages.h"
#include "foundation/testing/eventually.h"
#include "host/image_frames.h"

namespace vask_test {

class recording_owner : public vask::decoder::transport {
  public:
    uint32_t frame_version = 6;
    bool present_at_once = true;
    // Larger frames are refused (a null frame), as a host short of memory would.
    uint64_t max_frame_pixels = vask::max_framebuffer_pixels;

    void send(netbuf& data) override {
        note([&] { sent += data.to_string(); });
    }
    void close() override {
        note([&] { ++closes; });
    }
    void message(const std::string& text) override {
        note([&] { messages.push_back(text); });
    }
    void record(netbuf& data) override {
        note([&] { recorded += data.to_string(); });
    }
    tarq_abi::ref<tarq_abi::image_frame_ifc> alloc_frame(const vask::Size& size,
                                                         tarq_abi::input_event_ifc*) override {
        if (uint64_t(size.w) * uint64_t(size.h) > max_frame_pixels) return {};
        auto frame =
            stand_in::memory_frame::create({size.w, size.h}, frame_version, present_at_once);
        note([&] { frames.push_back(frame); });
        return tarq_abi::ref<tarq_abi::image_frame_ifc>(frame.get());
    }
    void state_changed(int32_t state) override {
        note([&] { states.push_back(state); });
    }
    void focus_changed(const vask::Rect& focus) override {
        note([&] { focus_reports.push_back(focus); });
    }
    void region_streams() override {
        note([&] { calls.push_back("region_streams"); });
    }
    void monitors_changed(const vask::Size& size, const vask::monitor_layout& layout) override {
        note([&] {
            sizes.push_back(size);
            monitor_counts.push_back(layout.monitors.size());
        });
    }
    void black_screen(bool on) override {
        note([&] { calls.push_back(on ? "black_screen 1" : "black_screen 0"); });
    }
    void desktop_driver(int32_t driver) override {
        note([&] { calls.push_back("desktop_driver " + std::to_string(driver)); });
    }
    void server_name(const std::string& name) override {
        note([&] { calls.push_back("server_name " + name); });
    }
    void keyboard_state(const std::map<uint32_t, bool>& keys) override {
        note([&] { key_states = keys; });
    }
    void unicode_state(bool keyboard, bool clipboard, vask::decoder::decoder_keyboard_mode mode,
                       bool) override {
        note([&] {
            calls.push_back("unicode_state " + std::to_string(keyboard) +
                            std::to_string(clipboard) + std::to_string(static_cast<int>(mode)));
        });
    }
    void clipboard_state(int32_t on) override {
        note([&] { calls.push_back("clipboard_state " + std::to_string(on)); });
    }
    void control_view_state(int32_t on) override {
        note([&] { calls.push_back("control_view_state " + std::to_string(on)); });
    }
    void shortcut(uint32_t& value) override {
        note([&] { last_shortcut = value; });
    }

    // Runs after every task posted to the decoder before it.
    void sync(vask::decoder& d) {
        uint32_t token;
        {
            std::lock_guard<std::mutex> g(lock);
            token = ++next_token;
        }
        d.shortcut(token);
        wait_until([&] { return last_shortcut == token; });
    }
    template <class P> bool wait_until(P done, int timeout_ms = 5000) {
        std::unique_lock<std::mutex> g(lock);
        return changed.wait_for(g, std::chrono::milliseconds(timeout_ms), done);
    }
    // What was sent since the last call.
    std::string take_sent() {
        std::lock_guard<std::mutex> g(lock);
        return std::exchange(sent, {});
    }
    int32_t last_state() {
        std::lock_guard<std::mutex> g(lock);
        return states.empty() ? -1 : states.back();
    }
    tarq_abi::ref<stand_in::memory_frame> frame(std::size_t i) {
        std::lock_guard<std::mutex> g(lock);
        return i < frames.size() ? frames[i] : tarq_abi::ref<stand_in::memory_frame>();
    }

    std::mutex lock;
    std::condition_variable changed;
    std::string sent;
    std::string recorded;
    int closes = 0;
    std::vector<std::string> messages;
    std::vector<std::string> calls;
    std::vector<int32_t> states;
    std::vector<vask::Rect> focus_reports;
    std::vector<vask::Size> sizes;
    std::vector<std::size_t> monitor_counts;
    std::map<uint32_t, bool> key_states;
    std::vector<tarq_abi::ref<stand_in::memory_frame>> frames;
    uint32_t last_shortcut = 0;
    uint32_t next_token = 0;

  private:
    template <class F> void note(F&& f) {
        {
            std::lock_guard<std::mutex> g(lock);
            f();
        }
        changed.notify_all();
    }
};

// Stops the decoder and drops the last reference on this thread, once the
// stop task and any cancelled timer have let go of it, so that it never ends
// on a pool thread after the test (or the program) is over.
inline void stop_and_release(tarq::refc_obj<vask::decoder>& d, recording_owner& owner) {
    d->stop();
    owner.wait_until([&] { return owner.closes > 0; });
    tarq_test::eventually([&] { return d.raw()->ref_count() <= 1; });
    d.reset();
}

// A decoder as a standard server should meet it: lossless ZRLE, and focused,
// so that no update request carries a flag bit the server does not know.
inline tarq::refc_obj<vask::decoder> standard_viewer(recording_owner* owner) {
    auto d = vask::decoder::create(tarq::refc_obj<vask::decoder::transport>(owner));
    d->set_quality("ZRLE_24");
    d->focus(true);
    return d;
}

// Server bytes built with the codec's own writers.
template <class F> std::string server_bytes(F&& write) {
    vask::stream_out_nb out;
    write(out);
    return out.take_buffer().to_string();
}

inline vask::PixelFormat true_colour_32() {
    return vask::PixelFormat(); // 32 bpp, depth 24, shifts 16, 8, 0
}

// Version 3.9, security None accepted, ServerInit of w x h in 32-bit true colour.
inline std::string handshake_39(int32_t w, int32_t h, const std::string& name = "desk") {
    return server_bytes([&](vask::stream_out& out) {
        vask::write_version(out, 3, 9);
        vask::write_security_types(out, {1});
        vask::write_security_result(out, 0);
        vask::write_server_init(
            out, {static_cast<uint32_t>(w), static_cast<uint32_t>(h), true_colour_32(), name});
    });
}

// FramebufferUpdate header and rectangle header, plain numbers.
inline std::string update_header(uint32_t count) {
    return server_bytes(
        [&](vask::stream_out& out) { vask::write_update_header(out, false, count); });
}

inline std::string rect_header(vask::Rect r, int32_t encoding) {
    return server_bytes([&](vask::stream_out& out) { vask::write_rect_header(out, r, encoding); });
}

inline std::string raw_pixels(int32_t n, uint32_t pixel) {
    std::string s;
    for (int32_t i = 0; i < n; ++i)
        for (int b = 0; b < 4; ++b)
            s.push_back(static_cast<char>(pixel >> (8 * b))); // little-endian
    return s;
}

} // namespace vask_test
