// Internal pieces of vask::decoder shared by its source files: the frame
// adapter for the rectangle coders, the cursor image, the presented callback
// and the post and timer helpers.
#pragma once

#include <atomic>
#include <vector>

#include "codec/client/decoder.h"
#include "codec/common/coder_stats.h"
#include "foundation/base/clock.h"
#include "foundation/log/log.h"
#include "foundation/task/task.h"
#include "foundation/task/timed_task.h"

namespace vask {

inline constexpr tarq::log_ctx decoder_log("vask_decoder");

// The current host frame as the rectangle coders draw into it.
class decoder::frame_target final : public decode_frame {
  public:
    tarq_abi::image_frame_ifc* frame = nullptr;

    Size size() const override {
        const tarq_abi::frame_size s = frame->size();
        return {s.w, s.h};
    }
    void fill(const Rect& rect, uint32_t pixel) override { frame->fill(rect, pixel); }
    void put(const Rect& rect, const uint32_t* pixels, std::size_t stride) override {
        frame->write_pixels(rect, pixels, static_cast<int32_t>(stride));
    }
};

// A remote cursor: packed 0xAARRGGBB pixels and its 1-bit mask.
struct decoder::cursor_image final : public decode_frame {
    Size dims{-1, -1};
    tarq_abi::cursor_hotspot hotspot;
    std::vector<uint32_t> pixels;
    std::vector<uint8_t> mask;

    Size size() const override { return dims; }
    void fill(const Rect& rect, uint32_t pixel) override;
    void put(const Rect& rect, const uint32_t* source, std::size_t stride) override;
    bool same_as(const cursor_image& other) const {
        return dims == other.dims && hotspot.x == other.hotspot.x && hotspot.y == other.hotspot.y &&
               pixels == other.pixels && mask == other.mask;
    }
};

// Handed to the host with each presented frame. Never throws into the host:
// a callback dropped unpresented still counts as presented.
class decoder::frame_presented final : public tarq_abi::image_frame_presented {
  public:
    frame_presented(tarq::refc_obj<decoder> owner, int64_t created_us)
        : decoder_(std::move(owner)), created_us_(created_us) {}

    void add_ref() override { count_.fetch_add(1); }
    void release() override {
        if (count_.fetch_sub(1) == 1) delete this;
    }
    void presented() override;

  private:
    ~frame_presented() override { presented(); }

    std::atomic<uint32_t> count_{0};
    tarq::refc_obj<decoder> decoder_;
    int64_t created_us_;
    std::atomic<bool> done_{false};
};

// Runs f; whatever it throws is logged with why it may go, and dropped.
template <class F> void guarded(const char* why, F&& f) noexcept {
    try {
        f();
    } catch (...) {
        tarq::log_dropped("decoder", why);
    }
}

template <class... A, class... V> void decoder::post(void (decoder::*fn)(A...), V&&... args) {
    tarq::post_mtask(decoder_log, executor_.pair(), tarq::refc_obj<decoder>(this), fn,
                     std::forward<V>(args)...);
}

// Runs then(decoder) on the executor once timer is done; a cancelled timer
// abandons it, and what it throws is dropped.
template <class F> void decoder::continue_with(const tarq::fut<int>& timer, F&& then) {
    tarq::refc_obj<decoder> self(this);
    tarq::start_xtask(
        executor_.pair(), timer, [self, then = std::forward<F>(then)](tarq::fut<int> done) {
            if (done.get_exception()) return;
            guarded("a timed step; the decoder goes on without it", [&] { then(*self.raw()); });
        });
}

// The timer is cancelled by stop_, so a stopped decoder is not kept alive by it.
template <class F> void decoder::after(int64_t delay_ms, F&& then) {
    tarq::fut<int> timer;
    int64_t id = 0;
    tarq::timer_future(timer, tarq::relative_time() + delay_ms, &id);
    timers_.insert(id);
    continue_with(timer, [id, then = std::forward<F>(then)](decoder& d) {
        d.timers_.erase(id);
        then(d);
    });
}

} // namespace vask
