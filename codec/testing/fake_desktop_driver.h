// A scripted desktop for encoder tests: the test thread paints, scrolls,
// moves the cursor and sets clipboard text; the encoder's thread grabs
// frames of it. Every injected event is recorded as one line of text.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "codec/server/desktop_driver.h"
#include "foundation/testing/eventually.h"
#include "foundation/text/format.h"

namespace vask_test {

// Owns a copy of the desktop's pixels, packed four bytes each with no row padding, so the stride
// is the width times four.
class fake_frame final : public vask::desktop_frame {
  public:
    const uint8_t* buffer(int32_t& stride) override {
        stride = frame_size.w * 4;
        return pixels.empty() ? nullptr : pixels.data();
    }
    std::vector<uint8_t> pixels;
};

// Both threads meet at mutex_. The scene methods change the image and set pending regions and
// flags; a successful grab copies all of it into a frame and clears the pending part, so each
// change is reported once. The callbacks from the encoder are logged through record, which wakes
// wait_events.
class fake_desktop_driver final : public vask::desktop_driver {
  public:
    explicit fake_desktop_driver(int32_t w = 64, int32_t h = 48) { resize(w, h); }

    // ---- the scene (test thread) ----
    void resize(int32_t w, int32_t h) {
        std::lock_guard lock(mutex_);
        w_ = w;
        h_ = h;
        image_.assign(std::size_t(w) * h * 4, 0);
        changed_.clear();
        changed_.add_rect(vask::Rect{0, 0, w, h});
        // A pending move would refer to the old image, so it is dropped and the whole new one
        // counts as changed.
        copied_.clear();
    }
    // x, y -> 0x00RRGGBB
    void paint(const vask::Rect& r, const std::function<uint32_t(int32_t, int32_t)>& colour) {
        // r must lie inside the image, because pixel does not check bounds. colour runs with the
        // mutex held, so it must not call back into this driver.
        std::lock_guard lock(mutex_);
        for (int32_t y = r.y; y < r.y + r.h; ++y)
            for (int32_t x = r.x; x < r.x + r.w; ++x)
                pixel(x, y) = colour(x, y);
        changed_.add_rect(r);
    }
    // Moves the whole image up by dy rows and paints the uncovered band.
    void scroll_up(int32_t dy, uint32_t fill) {
        std::lock_guard lock(mutex_);
        // The ranges can overlap, hence memmove. With 48 rows and dy = 16, rows 16 to 47 move to 0
        // to 31 and rows 32 to 47 are painted; dy must be between 0 and the height.
        std::memmove(image_.data(), image_.data() + std::size_t(dy) * w_ * 4,
                     std::size_t(h_ - dy) * w_ * 4);
        for (int32_t y = h_ - dy; y < h_; ++y)
            for (int32_t x = 0; x < w_; ++x)
                pixel(x, y) = fill;
        vask::Region moved(vask::Rect{0, 0, w_, h_ - dy});
        // copied_ names the destination of the move, and delta_ the way from the old place to the
        // new: up is negative y.
        copied_.add_region(moved);
        delta_ = {0, -dy};
        changed_.add_rect(vask::Rect{0, h_ - dy, w_, dy});
    }
    void set_cursor(int32_t w, int32_t h, int32_t hot_x, int32_t hot_y, uint32_t argb) {
        std::lock_guard lock(mutex_);
        cursor_.w = w;
        cursor_.h = h;
        cursor_.hot_x = hot_x;
        cursor_.hot_y = hot_y;
        cursor_.pixels.resize(std::size_t(w) * h * 4);
        auto* p = reinterpret_cast<uint32_t*>(cursor_.pixels.data());
        // Every third pixel is zero, starting at the first, so the shape has clear pixels among
        // the coloured ones.
        for (int32_t i = 0; i < w * h; ++i)
            p[i] = (i % 3 == 0) ? 0 : argb;
        vask::cursor_image::normalize(cursor_, false);
        shape_changed_ = true;
    }
    void move_pointer(const vask::Point& pos) {
        std::lock_guard lock(mutex_);
        pos_ = pos;
        pos_changed_ = true;
    }
    void set_clipboard(const std::string& text) {
        std::lock_guard lock(mutex_);
        clip_ = text;
        clip_changed_ = true;
    }
    // The next frame asks for the whole desktop to be sent.
    void whole_frame_next() {
        std::lock_guard lock(mutex_);
        whole_frame_ = true;
    }
    // The next grabs throw these, in order.
    void fail_grabs(std::vector<vask::desktop_frame::grab_error> errors) {
        std::lock_guard lock(mutex_);
        errors_ = std::move(errors);
    }
    std::vector<uint8_t> image() {
        std::lock_guard lock(mutex_);
        return image_;
    }
    vask::Size size() {
        std::lock_guard lock(mutex_);
        return {w_, h_};
    }
    // The cursor as the encoder holds it after normalisation.
    void cursor(vask::cursor_image& out) {
        std::lock_guard lock(mutex_);
        out.w = cursor_.w;
        out.h = cursor_.h;
        out.hot_x = cursor_.hot_x;
        out.hot_y = cursor_.hot_y;
        out.pixels.assign(cursor_.pixels);
        out.mask.assign(cursor_.mask);
    }

    // ---- what arrived (any thread) ----
    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Waits (up to 20 s) until pred holds over the events.
    bool wait_events(const std::function<bool(const std::vector<std::string>&)>& pred) {
        // pred sees the whole history, not just new lines, and runs under the mutex. It is checked
        // again when record adds a line; a grab does not wake it.
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return pred(events_); });
    }
    int grabs() {
        std::lock_guard lock(mutex_);
        return grabs_;
    }
    // The area each grab was asked for, in order.
    std::vector<vask::Rect> grab_areas() {
        std::lock_guard lock(mutex_);
        return grab_areas_;
    }

    // ---- desktop_driver (encoder thread) ----
    void open_device(const std::string& name) override { record("open " + name); }
    bool get_info(vask::Rect& rect, vask::PixelFormat* format) override {
        std::lock_guard lock(mutex_);
        rect = {0, 0, w_, h_};
        if (format) *format = vask::PixelFormat();
        return true;
    }
    void stop() override { record("stop"); }
    void mouse_event(uint8_t buttons, const vask::Point& pos) override {
        record(tarq::format("mouse %1% %2%,%3%", uint32_t{buttons}, pos.x, pos.y));
    }
    void key_event(bool down, uint16_t kind, uint32_t key) override {
        record(tarq::format("key %1% %2% %3%", down ? "down" : "up", uint32_t{kind}, key));
    }
    void clipboard_event(const std::string& text) override { record("clipboard " + text); }
    void update(const vask::driver_settings& s) override {
        vask::desktop_driver::update(s);
        record(tarq::format("update keyboard:%1% mouse:%2%", s.control_keyboard, s.control_mouse));
    }
    bool track_pointer() override { return false; }
    tarq::refc_obj<vask::desktop_frame> grab(uint32_t, const vask::Rect& area) override {
        std::lock_guard lock(mutex_);
        ++grabs_;
        grab_areas_.push_back(area);
        // A scripted failure throws before anything pending is cleared, so the next grab that
        // succeeds still delivers those changes. The failed one has already been counted and its
        // area recorded.
        if (!errors_.empty()) {
            const vask::desktop_frame::grab_error e = errors_.front();
            errors_.erase(errors_.begin());
            throw e;
        }
        auto frame = tarq::make_refc<fake_frame>();
        frame->frame_size = {w_, h_};
        // The full image is copied whatever area was asked for, and the scene can change while the
        // encoder reads the frame.
        frame->pixels = image_;
        // delta_ keeps its last value after a grab, so the region decides whether there is a move
        // to report.
        if (copied_.has_rects()) frame->add_copied(copied_, delta_);
        frame->add_changed(changed_);
        changed_.clear();
        copied_.clear();
        frame->pos = pos_;
        frame->pos_changed = pos_changed_;
        frame->cursor.w = cursor_.w;
        frame->cursor.h = cursor_.h;
        frame->cursor.hot_x = cursor_.hot_x;
        frame->cursor.hot_y = cursor_.hot_y;
        frame->cursor.pixels.assign(cursor_.pixels);
        frame->cursor.mask.assign(cursor_.mask);
        frame->shape_changed = shape_changed_;
        // The cast picks the clipboard base's own text and changed members. The text travels with
        // every frame; the flag tells whether it is new.
        static_cast<vask::clipboard_tracker&>(*frame).text = clip_;
        static_cast<vask::clipboard_tracker&>(*frame).changed = clip_changed_;
        frame->whole_frame = whole_frame_;
        // One-shot flags: the next frame reports position, shape and text as unchanged unless the
        // test sets them again.
        pos_changed_ = shape_changed_ = clip_changed_ = whole_frame_ = false;
        return frame;
    }

  private:
    uint32_t& pixel(int32_t x, int32_t y) {
        // No bounds check and no lock: callers hold mutex_ and stay inside the image.
        return reinterpret_cast<uint32_t*>(image_.data())[std::size_t(y) * w_ + x];
    }
    // Takes the mutex itself, so it must not be called with it held.
    void record(const std::string& line) {
        std::lock_guard lock(mutex_);
        events_.push_back(line);
        cv_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    int32_t w_ = 0, h_ = 0;
    std::vector<uint8_t> image_;
    vask::Region changed_, copied_;
    vask::Point delta_;
    vask::cursor_image cursor_;
    bool shape_changed_ = false;
    vask::Point pos_;
    bool pos_changed_ = false;
    std::string clip_;
    bool clip_changed_ = false;
    bool whole_frame_ = false;
    std::vector<vask::Rect> grab_areas_;
    std::vector<std::string> events_;
    std::vector<vask::desktop_frame::grab_error> errors_;
    int grabs_ = 0;
};

// Drops the last reference on this thread once queued tasks and timers let
// go of theirs, so the encoder never outlives the test.
template <class T> void release_when_idle(tarq::refc_obj<T>& object) {
    // A count of one is this reference alone; an empty pointer passes at once.
    tarq_test::eventually([&] { return !object || object->ref_count() <= 1; },
                          std::chrono::seconds(20));
    object.reset();
}

} // namespace vask_test
