/*
 * Turns the callbacks of a desktop streamer into frames for the encoder. The sink receives pixels
 * and monitor records and, under a mutex shared with the driver, leaves them there; grab picks
 * them up on the executor, applies a changed selection and copies the pixels into the frame.
 * open_device runs the streamer's loop on a pool thread until the streamer stops. The sink is
 * counted separately and may outlive the driver, whose pointer in it is cleared first.
 */
#include "linux/linux_wayland_driver.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "codec/common/wire_limits.h"
#include "foundation/base/exception.h"
#include "foundation/log/log.h"
#include "foundation/task/executor.h"
#include "foundation/task/scheduler_pool.h"
#include "foundation/task/sequence_checker.h"
#include "linux/keyboard_handler.h"
#include "linux/load_streamer.h"

namespace vask_linux {

namespace {

constexpr tarq::log_ctx wayland_log("wayland_driver");

// RFB button mask bit -> evdev button code.
constexpr struct {
    // RFB has the middle button before the right one, while evdev numbers right as 0x111 and
    // middle as 0x112, hence the crossed codes for masks 2 and 4.
    uint32_t mask;
    uint32_t code;
} button_table[] = {{1, 0x110}, {2, 0x112}, {4, 0x111}, {8, 6}, {16, 8}};

// on_monitors copies whole records and steps by wayland_record_words, so a differing length or
// rectangle offset would make it read the wrong words.
static_assert(wayland_record_words == XDG::xdg_monitor_record_words &&
                  wayland_record_x == XDG::xdg_monitor_record_rect,
              "the configuration keeps the streamer's records as they are");

// Frames are 32-bit pixels of the default pixel format.
constexpr int32_t frame_bytes_per_pixel = 4;
// More monitor records than this are not a real desktop.
constexpr int32_t max_monitor_records = 64;

// The streamer's selection calls, made after the driver's lock is released.
void send_selection(XDG::IXDGStreamer& streamer, int32_t index) {
    // An index of -1 stands for no single stream and is sent on directly; only a real index has
    // prepare_select before it.
    if (index >= 0) streamer.prepare_select(-1);
    streamer.select_stream(index);
}

// Shared edges count as inside, so a rectangle is inside itself.
bool inside(const vask::Rect& inner, const vask::Rect& outer) {
    return inner.x >= outer.x && inner.y >= outer.y &&
           vask::rect_right(inner) <= vask::rect_right(outer) &&
           vask::rect_bottom(inner) <= vask::rect_bottom(outer);
}

int32_t clamp_to_i32(int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

} // namespace

// ---- sink ----

void linux_wayland_driver::sink::on_frame(int32_t width, int32_t height, int32_t x, int32_t y,
                                          int32_t bytes_per_pixel, const uint8_t* pixels) {
    // Only the pointer is kept, so the pixels must stay valid until grab has copied them or stop
    // has dropped them. A second frame before the next grab replaces the first. Once the driver is
    // gone or stopped, frames are ignored.
    tarq::lock_guard guard(mutex);
    if (!driver || !driver->streaming) return;
    driver->bytes_per_pixel = bytes_per_pixel;
    driver->frame_rect = {x, y, width, height};
    driver->frame_data = pixels;
}

void linux_wayland_driver::sink::on_monitors(const uint32_t* records, int32_t count) {
    // A negative count or missing records become an empty list, which still counts as a known
    // layout. A list of more than 64 records is dropped whole and the earlier layout stays.
    if (count < 0 || (count > 0 && !records)) count = 0;
    if (count > max_monitor_records) {
        TARQ_LOG(wayland_log, "ignoring %1% monitor records", count);
        return;
    }
    // Copying happens before the lock is taken, which keeps the locked part short and leaves
    // nothing pointing into the streamer's memory.
    std::vector<wayland_record> copied(static_cast<std::size_t>(count));
    std::vector<vask::Rect> rects;
    for (std::size_t i = 0; i < copied.size(); ++i) {
        std::memcpy(copied[i].data(), records + i * wayland_record_words, sizeof(wayland_record));
        const wayland_record& r = copied[i];
        // The words are unsigned but positions can be negative: 4294967286 becomes -10.
        rects.push_back({static_cast<int32_t>(r[wayland_record_x]),
                         static_cast<int32_t>(r[wayland_record_x + 1]),
                         static_cast<int32_t>(r[wayland_record_x + 2]),
                         static_cast<int32_t>(r[wayland_record_x + 3])});
    }
    tarq::lock_guard guard(mutex);
    if (!driver) return;
    {
        // The configuration reads the records under the process-wide lock.
        tarq::process_lock_guard process_guard;
        // The process lock is taken inside the sink's mutex. The refresh in apply_selection also
        // runs with that mutex held, so the order is the same on both paths.
        driver->conf.wayland_records = std::move(copied);
    }
    driver->stream_rects = std::move(rects);
    driver->monitors_known = true;
    // The configuration (whose X connection a refresh may use) and the frame
    // belong to the encoder's thread: the next grab refreshes and applies them.
    driver->selection_pending = true;
}

void linux_wayland_driver::sink::on_cancelled() {
    tarq::lock_guard guard(mutex);
    // Only a mark is left here; grab throws on the encoder's side, so no exception enters the
    // streamer's callback.
    if (driver) driver->cancelled = true;
}

void linux_wayland_driver::sink::on_log(const char* text) {
    if (text) TARQ_LOG(wayland_log, "%1%", text);
}

void linux_wayland_driver::sink::add_ref() {
    count.fetch_add(1);
}

void linux_wayland_driver::sink::release() {
    // fetch_sub returns the count before the decrease, so 1 means this was the last reference.
    // Nothing may touch the sink after that.
    if (count.fetch_sub(1) != 1) return;
    TARQ_LOG(wayland_log, "%1%", "sink destroy");
    delete this;
}

// ---- driver ----

linux_wayland_driver::linux_wayland_driver(const tarq::executor_pair& executor)
    : linux_driver_base(executor), stream_sink(new sink(this)), lock(stream_sink->mutex) {
    // get_info always answers true here, so it needs a valid size before the first grab has
    // applied a real one.
    capture_rect = {0, 0, 1, 1};
    stream_sink->add_ref();
    try {
        streamer = load_streamer(stream_sink);
        if (!streamer) {
            streaming = false;
            return;
        }
        streamer->hold();
        keyboard = alloc_wayland_keyboard_handler(streamer);
    } catch (...) {
        // A constructor that throws gets no destructor call, so the sink and the streamer are let
        // go by hand.
        release_streamer();
        throw;
    }
}

linux_wayland_driver::~linux_wayland_driver() {
    tarq::current_executor_scope sole_owner(executor); // nothing else can reach the driver now
    // Buttons went down in the compositor, so they are released there.
    if (streamer && last_buttons != 0) try {
            // Repeating the last position makes the motion flag 0, so the compositor's pointer is
            // not moved while the buttons go up.
            mouse_event(0, last_abs);
        } catch (...) {
            tarq::log_dropped("wayland",
                              "the compositor releases held buttons when the streamer ends");
        }
    release_streamer();
}

// The driver pointer is cleared first, under the lock, so a late callback finds no driver. lock is
// the sink's own mutex: the guard has to end before the sink is released, and lock must not be
// used afterwards.
void linux_wayland_driver::release_streamer() {
    {
        tarq::lock_guard guard(lock);
        stream_sink->driver = nullptr;
        frame_data = nullptr;
    }
    if (streamer) streamer->unhold();
    streamer = nullptr;
    stream_sink->release();
    keyboard.reset();
}

namespace {

// The main loop's references: the driver, its hold on the streamer and its
// sink reference. Released exactly once, also when the unit never runs.
struct main_loop_refs {
    // While the loop runs this reference keeps the driver alive, so dropping every other one does
    // not end it; the loop has to be stopped.
    tarq::refc_obj<linux_wayland_driver> driver;
};

} // namespace

void linux_wayland_driver::open_device(const std::string&) {
    TARQ_CHECK_ON(executor);
    {
        tarq::lock_guard guard(lock);
        // Repeated calls do nothing until stop clears the flag, so a second loop is not started
        // beside the first.
        if (device_opened) return;
        device_opened = true;
    }
    stream_sink->add_ref();
    streamer->hold();
    auto* refs = new main_loop_refs{tarq::refc_obj<linux_wayland_driver>(this)};
    try {
        tarq::post(tarq::scheduler_pool(), {main_loop, main_loop_done, refs});
    } catch (...) {
        // If the unit could not be posted, nobody else gives back what was taken above, so its
        // completion function is called directly.
        main_loop_done(refs);
        throw;
    }
}

void linux_wayland_driver::main_loop(void* arg) {
    linux_wayland_driver* driver = static_cast<main_loop_refs*>(arg)->driver.raw();
    try {
        // The pool thread stays in this call for as long as the streamer's loop lasts.
        driver->streamer->run();
    } catch (...) {
        tarq::log_dropped("wayland", "the streamer's loop ended; the driver stops either way");
    }
    TARQ_LOG(wayland_log, "main loop thread stopping");
    try {
        driver->stop();
    } catch (...) {
        tarq::log_dropped("wayland", "stopping from the loop's thread; the owner stops again");
    }
}

void linux_wayland_driver::main_loop_done(void* arg) {
    auto* refs = static_cast<main_loop_refs*>(arg);
    linux_wayland_driver* driver = refs->driver.raw();
    driver->streamer->unhold();
    driver->stream_sink->release();
    // Comes last because it may drop the final reference and destroy the driver, which the two
    // lines above still use. The destructor can thus run on a pool thread, which is why it
    // declares itself the executor's sole owner.
    delete refs;
}

void linux_wayland_driver::stop() {
    TARQ_CHECK_ON(executor);
    {
        tarq::lock_guard guard(lock);
        device_opened = false;
        streaming = false;
        // The streamer may free its pixels once it stops.
        frame_data = nullptr;
    }
    // Called without the lock, so a callback waiting for it can finish while the streamer stops.
    // With streaming false, frames that still arrive are dropped.
    if (streamer) streamer->stop();
}

bool linux_wayland_driver::get_info(vask::Rect& rect, vask::PixelFormat* format) {
    TARQ_CHECK_ON(executor);
    tarq::lock_guard guard(lock);
    rect = capture_rect;
    if (format) *format = vask::PixelFormat();
    return true;
}

vask::Point linux_wayland_driver::pointer_position() {
    TARQ_CHECK_ON(executor);
    vask::Point p;
    streamer->pointer_position(&p.x, &p.y);
    return p;
}

// The index comes from the settings and may exceed the list: with two streams, 0 and 1 are kept
// and 2 gives -1. The caller holds the lock, since the list is replaced by the sink.
int32_t linux_wayland_driver::selected_stream() const {
    return stream_index >= 0 && static_cast<std::size_t>(stream_index) < stream_rects.size()
               ? stream_index
               : -1;
}

// Works out the streamer calls under the lock and makes them after it is released.
void linux_wayland_driver::mouse_event(uint8_t buttons, const vask::Point& pos) {
    TARQ_CHECK_ON(executor);
    struct call {
        uint8_t motion;
        uint32_t code;
        uint8_t released;
    };
    std::vector<call> calls;
    vask::Point point = pos;
    int32_t index = 0;
    {
        tarq::lock_guard guard(lock);
        const bool motion = pos != last_abs;
        last_abs = pos;
        // The streams are laid out side by side.
        const int32_t selected = selected_stream();
        // Moves a position within the selected stream to the shared plane. With streams 1920 and
        // 1280 wide and the second selected, (10,20) becomes x 1930, and y grows by that stream's
        // own top edge.
        if (selected >= 0) {
            int64_t x = pos.x;
            for (int32_t i = 0; i < selected; ++i)
                x += stream_rects[static_cast<std::size_t>(i)].w;
            point = {
                clamp_to_i32(x),
                clamp_to_i32(int64_t{pos.y} + stream_rects[static_cast<std::size_t>(selected)].y)};
        }
        // Finds the stream under the point and makes the point relative to it: (1930,20) in a
        // stream at (1920,0) gives (10,20) with index 1. A point in no stream keeps its
        // coordinates and index 0.
        for (std::size_t i = 0; i < stream_rects.size(); ++i) {
            const vask::Rect& r = stream_rects[i];
            if (!vask::rect_contains_point(r, point)) continue;
            point = {clamp_to_i32(int64_t{point.x} - r.x), clamp_to_i32(int64_t{point.y} - r.y)};
            index = static_cast<int32_t>(i);
            break;
        }
        // The first call carries the motion flag, even when it is 0, and the button changes follow
        // it, so a press comes after the move.
        calls.push_back({motion, 0, 0});
        for (const auto& row : button_table) {
            const bool down = (buttons & row.mask) != 0;
            if (down != ((last_buttons & row.mask) != 0)) calls.push_back({0, row.code, !down});
        }
        last_buttons = buttons;
    }
    for (const call& c : calls)
        streamer->pointer(c.motion, c.code, c.released, point.x, point.y, index);
}

// Runs with the lock held, from grab. The returned index is passed on to the streamer only after
// the unlock.
int32_t linux_wayland_driver::apply_selection() {
    const int32_t index = selected_stream();
    conf.refresh();
    capture_rect = index < 0 ? conf.bounds : stream_rects[static_cast<std::size_t>(index)];
    const vask::Size size{capture_rect.w, capture_rect.h};
    // A frame of the right size is kept, even when the area has moved. If a new size is refused,
    // an existing frame stays, but frame_fits then finds it unequal to capture_rect and nothing is
    // copied into it.
    if (!frame || frame->frame_size != size) {
        // The streamer's geometry sizes the buffers: (h + 32) x w x 4 bytes each.
        if (capture_rect.w > 0 && capture_rect.h > 0 && capture_rect.w <= max_frame_side &&
            capture_rect.h <= max_frame_side &&
            vask::rect_area(capture_rect) <= vask::max_framebuffer_pixels)
            frame = tarq::make_refc<linux_desktop_frame>(capture_rect, vask::PixelFormat());
        else
            TARQ_LOG(wayland_log, "capture area refused: %1% x %2%", capture_rect.w,
                     capture_rect.h);
    }
    if (!frame) return index;
    linux_desktop_frame& f = *frame;
    f.desktop_driver_id = 6; // the capture method "stream"
    f.selection.clear();
    f.selection.add_rect(capture_rect);
    vask::monitor_layout layout;
    for (std::size_t i = 0; i < conf.monitors.size(); ++i) {
        layout.monitors.push_back({conf.monitors[i].rect, 0});
        layout.names.push_back(std::to_string(i));
        // Without a single stream every monitor joins the selection; with one, only the monitors
        // that capture_rect meets are marked selected. set_monitors reads the selection, so it has
        // to come after this loop.
        if (index < 0) f.selection.add_rect(conf.monitors[i].rect);
    }
    f.set_monitors(std::move(layout));
    return index;
}

// Decides whether copy_frame may write without leaving the buffer. Areas compare as unsigned, so a
// side of -1 becomes 4294967295 and sets no limit. A single selected stream must match the frame's
// rectangle exactly, which keeps out a frame that belongs to another stream.
bool linux_wayland_driver::frame_fits(const linux_desktop_frame& f, const vask::Rect& area,
                                      int32_t index) const {
    // The grab's area is narrower or lower than the frame: it stays pending.
    if (static_cast<uint32_t>(area.w) < static_cast<uint32_t>(frame_rect.w) ||
        static_cast<uint32_t>(area.h) < static_cast<uint32_t>(frame_rect.h))
        return false;
    if (index >= 0 && stream_rects[static_cast<std::size_t>(index)] != frame_rect) return false;
    return bytes_per_pixel == frame_bytes_per_pixel && frame_rect.w > 0 && frame_rect.h > 0 &&
           f.frame_size == vask::Size{capture_rect.w, capture_rect.h} &&
           inside(frame_rect, capture_rect);
}

// Needs a frame that passed frame_fits. Source rows lie directly after one another, while rows in
// the frame are a stride apart.
void linux_wayland_driver::copy_frame(linux_desktop_frame& f) const {
    const std::size_t row_bytes = static_cast<std::size_t>(frame_rect.w) * frame_bytes_per_pixel;
    const std::size_t stride = static_cast<std::size_t>(f.stride());
    // For a capture area at (0,0) and 3200 wide the stride is 12800, so a frame at (1920,10)
    // starts at 1920 x 4 + 10 x 12800 = 135680 bytes.
    const std::size_t offset =
        static_cast<std::size_t>(frame_rect.x - capture_rect.x) * frame_bytes_per_pixel +
        static_cast<std::size_t>(frame_rect.y - capture_rect.y) * stride;
    uint8_t* out = f.next() + offset;
    // At full width neither side has gaps between rows, so a single copy takes the whole image.
    if (row_bytes == stride) {
        std::memcpy(out, frame_data, row_bytes * static_cast<std::size_t>(frame_rect.h));
        return;
    }
    for (int32_t row = 0; row < frame_rect.h; ++row)
        std::memcpy(out + static_cast<std::size_t>(row) * stride,
                    frame_data + static_cast<std::size_t>(row) * row_bytes, row_bytes);
}

tarq::refc_obj<vask::desktop_frame> linux_wayland_driver::grab(uint32_t, const vask::Rect& area) {
    TARQ_CHECK_ON(executor);
    std::optional<int32_t> selection;
    tarq::refc_obj<vask::desktop_frame> result;
    {
        tarq::lock_guard guard(lock);
        if (cancelled) throw tarq::exception("pipewire streaming was canceled by client");
        if (!streaming) frame_data = nullptr;
        if (!frame_data || !monitors_known) {
            // Nothing new: what changed was taken by the previous update.
            if (frame) frame->reset();
            return frame;
        }
        stream_index = settings.select_monitor;
        // A new monitor list sets selection_pending, so the layout is applied even when the chosen
        // index is the same as before.
        if (stream_index != previous_index || selection_pending) {
            selection = apply_selection();
            previous_index = stream_index;
            selection_pending = false;
        }
        linux_desktop_frame* f = frame.get();
        f->reset();
        const int32_t index = selected_stream();
        // Both buffers are cleared only when a copy follows, so a skipped
        // frame leaves the current image as it was.
        if (frame_fits(*f, area, index)) {
            f->clear();
            copy_frame(*f);
            f->advance();
            // Marks the pixels as used, so they are not copied twice. A frame that did not fit
            // keeps its pointer and is tried again at the next grab.
            frame_data = nullptr;
        }
        result = frame;
    }
    // Sent after the unlock, so that a callback into the sink during these calls does not wait for
    // a lock held here.
    if (selection) send_selection(*streamer, *selection);
    return result;
}

} // namespace vask_linux
