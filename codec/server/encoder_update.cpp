// The encoder's update step: grab, fold the frame's changes into the
// tracker, then write one FramebufferUpdate. Rectangles go to a scratch
// stream first and the header with the real count is put in front of them,
// so the count always matches what follows whatever a coder stops at.
#include <cstring>

#include "codec/common/blit.h"
#include "codec/common/clipboard_text.h"
#include "codec/common/clock.h"
#include "codec/common/coder_stats.h"
#include "codec/common/debug.h"
#include "codec/common/encodings.h"
#include "codec/common/flags.h"
#include "codec/common/wire_limits.h"
#include "codec/server/encode_context.h"
#include "codec/server/encoder.h"
#include "codec/server/jpeg_encoder.h"
#include "codec/server/pixel_translator.h"
#include "codec/server/rect_encoder_state.h"
#include "codec/server/whiteboard_driver.h"
#include "codec/server/zrle_encoder.h"
#include "flags/metrics/stats.h"
#include "foundation/io/packet.h"
#include "foundation/log/log.h"
#include "foundation/task/sequence_checker.h"

namespace vask {

namespace {

constexpr tarq::log_ctx encoder_log("vask_encoder");

constexpr uint32_t grab_timeout_ms = 1000;
constexpr int64_t slow_grab_ms = 100;
constexpr int32_t slow_grabs_told = 5;
// Goes into the delay statistics alone; the postponed update itself is posted with a delay of 0.
constexpr int64_t queued_delay_ms = 10;
constexpr int64_t paused_retry_ms = 1000;
constexpr int64_t client_pointer_quiet_ms = 500;
constexpr int32_t refresh_budget = 10;
// The 0x40 whiteboard bit, sent without a viewer event when the monitor layout changes.
constexpr uint8_t whiteboard_clear = 64;

bool debug() {
    return debug_on(debug_encoder);
}

// Places the image so that its hot spot lies on the pointer: pointer 100,50 with hot spot 4,2
// gives a corner at 96,48. Near the top or left edge the corner can be negative. The subtraction
// is done in 64 bits so that it cannot overflow.
Rect cursor_rect(const Point& pos, const Point& hot, const Size& size) {
    return {static_cast<int32_t>(int64_t{pos.x} - hot.x),
            static_cast<int32_t>(int64_t{pos.y} - hot.y), size.w, size.h};
}

} // namespace

// The cursor was drawn into a copy of the pixels, so the frame needs no repair: marking the area
// changed is enough to have the real pixels sent over it.
void encoder::undraw_cursor() {
    if (!cursor_.drawn) return;
    tracker_.add_changed(Region(cursor_.drawn_rect));
    cursor_.drawn = false;
}

// Run while a frame is being handled, after fold_frame has stored its format. It clears
// retranslate_, so send_update saves that flag first.
void encoder::rebuild_translators() {
    server_format_ = frame_format_;
    retranslate_ = false;
    TARQ_LOG(encoder_log, "updating translate format");
    frame_translator_ = std::make_unique<pixel_translator>();
    cursor_translator_ = std::make_unique<pixel_translator>();
    // No colour map of our own: for a palette client each translator builds
    // the same colour cube, and the frame's one queues it for the client.
    frame_translator_->init(server_format_, nullptr, client_format_, nullptr);
    cursor_translator_->init(PixelFormat(), nullptr, client_format_, nullptr);
    pending_colours_ = frame_translator_->take_pending_colour_map();
    // Taken and dropped, so the same colours are not queued twice.
    cursor_translator_->take_pending_colour_map();
    // The cursor in the viewer's picture was made with the old translators, so its area is sent
    // again.
    undraw_cursor();
}

// Writes straight to out_ and not to the scratch stream: cut text is a message of its own that
// goes ahead of the update header and is not counted as a rectangle.
void encoder::write_clipboard() {
    clipboard_pending_ = false;
    // Shortening and conversion work on a copy, and the size limit applies to the text before
    // conversion.
    std::string text = clipboard_text_;
    if (text.size() > max_sent_cut_text_bytes) {
        cut_utf8(text, max_sent_cut_text_bytes);
        if (too_large_once_) {
            too_large_once_ = false;
            if (owner_)
                owner_->message("Text is too large to be copied to clipboard. The first 1MB of the "
                                "data has been copied.");
        }
    }
    clipboard_text_out(text, caps_.accepts_unicode_clipboard, caps_.accepts_zip_clipboard);
    if (debug_on(debug_clipboard)) TARQ_LOG(encoder_log, "sending clipboard: %1%", text.size());
    write_cut_text(out_, text, caps_.accepts_zip_clipboard ? 1 : 0, true);
}

void encoder::write_copy_rects(stream_out& out, const Region& copied, const Point& delta) {
    std::vector<Rect> rects;
    // The order follows the direction of the move, because a viewer copies the rectangles one
    // after another and an early copy must not overwrite pixels that a later one still reads.
    copied.get_rects(rects, delta.x <= 0, delta.y <= 0);
    if (debug()) TARQ_LOG(encoder_log, "copy rects %1%", static_cast<uint32_t>(rects.size()));
    for (const Rect& r : rects) {
        write_rect_header(out, r, enc_copy_rect);
        // The source is the target minus the move: a rectangle at 30,40 with delta 10,0 is read
        // from 20,40.
        out.write_compact_u16(static_cast<uint32_t>(int64_t{r.x} - delta.x));
        out.write_compact_u16(static_cast<uint32_t>(int64_t{r.y} - delta.y));
    }
}

void encoder::write_cursor(stream_out& out) {
    const Size size = cursor_.size;
    // The header's position fields carry the hot spot. An empty shape ends after the header, with
    // no pixels or mask.
    write_rect_header(out, Rect{cursor_.hot.x, cursor_.hot.y, size.w, size.h}, enc_cursor);
    if (size.w <= 0 || size.h <= 0) return;
    const std::size_t bytes = client_format_.bpp / 8;
    std::vector<uint8_t> row(static_cast<std::size_t>(size.w) * size.h * bytes);
    cursor_translator_->translate_rect(cursor_.pixels.data(), std::ptrdiff_t{size.w} * 4,
                                       Rect{0, 0, size.w, size.h}, row.data(),
                                       static_cast<std::ptrdiff_t>(size.w * bytes));
    out.write_bytes(row.data(), row.size());
    // Mask rows are padded to whole bytes, so a cursor 17 pixels wide takes 3 bytes per row.
    out.write_bytes(cursor_.mask.data(), (static_cast<std::size_t>(size.w) + 7) / 8 * size.h);
}

// The packet is filled back to front: each list goes in from its last element and its count goes
// in after it. A reader that takes the latest push first meets the monitor count, the monitors in
// order, and then the names in the same way.
void encoder::write_region_streams(stream_out& out, const monitor_layout& layout) {
    netbuf packet;
    if (flags::resolution_v4.enabled()) {
        for (auto it = layout.names.rbegin(); it != layout.names.rend(); ++it)
            netbuf_packet::push_string(packet, *it);
        netbuf_packet::push_uint32(packet, static_cast<uint32_t>(layout.names.size()));
    }
    for (auto it = layout.monitors.rbegin(); it != layout.monitors.rend(); ++it)
        write_monitor_record(packet, *it);
    netbuf_packet::push_uint32(packet, static_cast<uint32_t>(layout.monitors.size()));
    const Rect bound = selected_monitors_bounding_rect(layout.monitors);
    // A mismatch is logged and the rectangle is still written, with the size of the monitors'
    // bounds.
    if (bound.x != 0 || bound.y != 0 || bound.w != desktop_size_.w || bound.h != desktop_size_.h)
        TARQ_LOG(encoder_log, "possible bug in encoder: regions dont match desktop");
    write_rect_header(out, Rect{0, 0, bound.w, bound.h}, enc_region_streams);
    // The length goes out as 32 bits, so a larger packet is refused before the cast could cut it.
    if (packet.size() > UINT32_MAX) throw tarq::exception("region streams too large");
    out.write_compact_u32(static_cast<uint32_t>(packet.size()));
    out.write_netbuf(packet);
}

// Reason 0 (the server's own change), status 0, and the desktop as one
// screen; a screen id of 0 is taken as invalid by libvncclient.
void encoder::write_extended_desktop_size(stream_out& out) {
    write_rect_header(out, Rect{0, 0, desktop_size_.w, desktop_size_.h}, enc_extended_desktop_size);
    // One screen after three bytes of padding: id 1, position 0,0, the desktop's size, and flags
    // 0.
    out.write_u8(1);
    out.pad(3);
    out.write_u32(1);
    out.write_u16(0);
    out.write_u16(0);
    out.write_u16(static_cast<uint16_t>(desktop_size_.w));
    out.write_u16(static_cast<uint16_t>(desktop_size_.h));
    out.write_u32(0);
}

// JPEG when asked for; otherwise Raw for a viewer that announced neither ZRLE
// nor JPEG, ZRLE for the others.
bool encoder::encode_rect(encode_context& context, const Rect& rect, int32_t encoding) {
    if (encoding == enc_jpeg) return jpeg_encode_rect(*coders_, context, rect);
    if (caps_.accepts_zrle) return zrle_send_rect(*coders_, context, rect);
    // Rectangles are in desktop coordinates, and dx, dy lead into the frame's buffer. With a frame
    // origin of 1920,0, dx is -1920 and a rectangle at x 1930 is read from column 10. The sums use
    // 64 bits so that the bounds check cannot be fooled by overflow.
    const int64_t x = int64_t{rect.x} + context.dx, y = int64_t{rect.y} + context.dy;
    if (!context.data || x < 0 || y < 0 || x + rect.w > context.frame_size.w ||
        y + rect.h > context.frame_size.h)
        throw tarq::exception("rect outside frame");
    const std::size_t bytes = context.translator->out_format().bpp / 8;
    std::vector<uint8_t> pixels(rect_area(rect) * bytes);
    context.translator->translate_rect(
        context.data, context.stride,
        Rect{static_cast<int32_t>(x), static_cast<int32_t>(y), rect.w, rect.h}, pixels.data(),
        static_cast<std::ptrdiff_t>(rect.w * bytes));
    write_rect_header(scratch_, rect, enc_raw);
    scratch_.write_bytes(pixels.data(), pixels.size());
    // Raw rectangles are added to the coders' counter by hand, because write_idle_rects takes the
    // update's count from it.
    ++coders_->rects_written;
    context.lossy_marked.add_rect(rect);
    return true;
}

// Draws the cursor over the frame's pixels, kept inside the desktop and the
// frame; false (nothing written) when it does not fit.
bool encoder::render_cursor(encode_context& context) {
    Rect r = cursor_rect(cursor_.pointer_pos, cursor_.hot, cursor_.size);
    r.x = std::max(r.x, 0);
    r.y = std::max(r.y, 0);
    // A cursor over the edge is shifted, not clipped: 32 pixels wide at x 1900 on a desktop 1920
    // wide moves to 1888. One wider than the desktop gets a negative x and is refused below.
    if (int64_t{r.x} + r.w > desktop_size_.w) r.x = desktop_size_.w - r.w;
    if (int64_t{r.y} + r.h > desktop_size_.h) r.y = desktop_size_.h - r.h;
    const int64_t fx = int64_t{r.x} + context.dx, fy = int64_t{r.y} + context.dy;
    if (!context.data || r.x < 0 || r.y < 0 || fx < 0 || fy < 0 ||
        fx + r.w > context.frame_size.w || fy + r.h > context.frame_size.h ||
        server_format_.bpp != 32) {
        TARQ_LOG(encoder_log, "we should render cursor, but sizes are invalid");
        return false;
    }
    const std::size_t row = std::size_t{4} * r.w;
    cursor_.under.reserve(row * r.h);
    for (int32_t y = 0; y < r.h; ++y)
        std::memcpy(cursor_.under.data() + row * y,
                    context.data + (fy + y) * context.stride + fx * 4, row);
    blit_masked(cursor_.under.data(), static_cast<std::ptrdiff_t>(row), Rect{0, 0, r.w, r.h},
                cursor_.pixels.data(), static_cast<std::ptrdiff_t>(row), cursor_.mask.data());
    encode_context drawn = context;
    drawn.data = cursor_.under.data();
    drawn.stride = static_cast<int32_t>(row);
    // The copy begins at the cursor's own corner, so desktop position r.x, r.y maps to 0,0 in it.
    drawn.dx = -r.x;
    drawn.dy = -r.y;
    drawn.frame_size = {r.w, r.h};
    drawn.translator = frame_translator_.get();
    const bool result = encode_rect(drawn, r, enc_zrle);
    // The drawing worked on a copy of the context, so its lossy marks have to be carried back.
    context.lossy_marked.add_region(drawn.lossy_marked);
    cursor_.drawn = true;
    // The shifted rectangle is kept, since that is the area undraw_cursor has to send again.
    cursor_.drawn_rect = r;
    return result;
}

// A failed grab is either a pause or a delay. A pause position other than -1 is retried after 1000
// ms, and the owner hears of it when the position differs from the last one. Without a pause, the
// error's own delay is used.
void encoder::handle_grab_error(const desktop_frame::grab_error& error) {
    int64_t delay = error.delay;
    if (error.pause != -1) {
        delay = paused_retry_ms;
        if (error.pause != resume_pos_) {
            TARQ_LOG(encoder_log, "pausing stream from: %1% to: %2%", resume_pos_, error.pause);
            if (resume_pos_ == -1 &&
                (settings_.select_window != 0 || settings_.select_region != select_region_t{}) &&
                owner_)
                owner_->region(Rect{0, 0, 1, 1});
            resume_pos_ = error.pause;
            // The owner gets a pointer to a local copy, so writing through it does not alter
            // resume_pos_.
            int32_t position = error.pause;
            if (owner_) owner_->pause(&position);
        }
    }
    // A delay of 0 means there is no retry. A pause cannot end here, because its delay was set
    // above.
    if (delay == 0) throw tarq::exception("grab error");
    if (debug()) TARQ_LOG(encoder_log, "delay: %1%", delay);
    // No update is sent on this path, so an active user is checked here; otherwise the end of the
    // activity could go unnoticed while grabs fail.
    if (user_active_) user_active_check(false);
    stats_.delay_times.add(static_cast<uint64_t>(std::max<int64_t>(delay, 0)));
    post_update(delay);
}

// What one update step found and decided, handed from step to step.
struct encoder::update_plan {
    // May be null after a successful grab; the steps that need pixels test for it.
    tarq::refc_obj<desktop_frame> frame;
    int64_t grab_start = 0;
    int64_t grab_ms = 0;
    // End of the preparation: detection time is counted up to here and encoding time from here.
    int64_t detect_start = 0;
    bool resuming = false;        // the stream was paused until this grab
    bool send_options = false;    // an UpdateOptions rectangle is due
    // Starts as a copy of requested_, in desktop coordinates, and is then widened or cut by the
    // frame.
    Region work;                  // the requested area this update covers
    bool requested_whole = false; // work covers the whole desktop
    bool size_changed = false;
    bool focus_changed = false;
    bool send_layout = false;
    // Filled when send_layout is true.
    monitor_layout layout;
    bool shape_changed = false;
    bool send_pos = false;
    bool render = false; // draw the cursor into the picture
    bool any = false;    // the tracker has rectangles to send
    // The copied, changed and refresh regions that the tracker hands out for work.
    update_info info;
    encode_context context;
    bool all_written = false; // every changed rectangle went out
    uint32_t own = 0;         // rectangles the encoder wrote itself, beside the coders'
};

// Runs one update from grab to send. The order matters: the frame is folded into the tracker
// before the clipboard, layout and cursor steps read its results, and the tracker is asked for
// rectangles after the cursor step, which can still add changed areas.
void encoder::send_update() {
    TARQ_CHECK_ON(executor_);
    // Cleared first, so an update can be scheduled again whichever way this one ends.
    update_scheduled_ = false;
    if (!driver_) return;
    if (queued_received_ != 0) {
        // Input first: the update runs after the queued messages.
        stats_.delay_times.add(queued_delay_ms);
        post_update(0);
        return;
    }
    update_plan plan;
    if (!grab(plan)) return;
    after_grab(plan);
    // Settled before take_clipboard, which holds text back while options are due.
    plan.send_options = caps_.accepts_options && update_flags_ != 0;
    plan.work = requested_;
    if (plan.frame) {
        fold_frame(plan);
        take_clipboard(plan);
        // Saved because rebuild_translators clears the flag, and track_cursor must know that the
        // drawn cursor was discarded.
        const bool rebuilt = retranslate_;
        if (retranslate_) rebuild_translators();
        take_layout(plan);
        track_cursor(plan, rebuilt);
    }
    // With the flag off the working region is the request itself: what the frame
    // added to it or cut from it stays for the next grab when nothing goes out now.
    if (!flags::preserve_requested.enabled()) requested_ = plan.work;
    // The colour map goes to out_ directly, so the viewer has it before the pixels that use it.
    if (pending_colours_) {
        write_color_map(out_, handshake_.compact(), *pending_colours_);
        pending_colours_.reset();
    }
    plan.any = tracker_.get_update(plan.info, plan.work);
    // Keyboard state comes from the platform's keyboard-state source, and Linux
    // has none: nothing to add, whatever the viewer accepts.
    if (flags::send_keyboard_state.enabled() && caps_.accepts_keyboard_state && debug())
        TARQ_LOG(encoder_log, "no keyboard state source");
    plan.detect_start = clock_ms();
    // The time since the grab ended: a start at 100, a grab of 30 ms and the present at 145 give
    // 15 ms.
    stats_.detect_times.add(static_cast<uint64_t>(
        std::max<int64_t>(plan.detect_start - plan.grab_start - plan.grab_ms, 0)));

    // Everything due is written to the scratch stream, counted as it goes.
    scratch_.set_compact(handshake_.compact());
    coders_->begin_update();
    write_pseudo_rects(plan);
    encode_changes(plan);
    // Follows the encoding, because the context then tells what the coders did.
    if (plan.any) tracker_.record_sent(plan.context);
    const uint32_t count = write_idle_rects(plan);
    send_rects(plan, count);
}

// Asks for the bounding rectangle of the requested area. On a grab error the next step is already
// arranged, or an exception thrown, by handle_grab_error, so false simply ends this update.
bool encoder::grab(update_plan& plan) {
    const Rect bound = requested_.bounding_rect();
    if (debug()) TARQ_LOG(encoder_log, "rgn valid: %1%", requested_.has_rects());
    plan.grab_start = clock_ms();
    try {
        plan.frame = driver_->grab_frame(grab_timeout_ms, bound);
    } catch (const desktop_frame::grab_error& error) {
        handle_grab_error(error);
        return false;
    }
    plan.grab_ms = clock_ms() - plan.grab_start;
    stats_.grab_times.add(static_cast<uint64_t>(std::max<int64_t>(plan.grab_ms, 0)));
    return true;
}

// Handles what a successful grab brings to light, with or without a frame: the end of a pause,
// slow grabs, display changes, a coder restart and a new driver id. The flags it raises in
// update_flags_ are read right afterwards by send_update.
void encoder::after_grab(update_plan& plan) {
    if (resume_pos_ != -1) {
        TARQ_LOG(encoder_log, "resuming stream from: %1%", resume_pos_);
        resume_pos_ = -1;
        int32_t position = -1;
        if (owner_) owner_->pause(&position);
        plan.resuming = true;
    }
    if (plan.grab_ms > slow_grab_ms) {
        ++slow_grabs_;
        // Of slow grabs in a row, the first four are logged and the fifth calls slow_grab(); later
        // ones do neither, because the counter has passed the value tested. One grab of 100 ms or
        // less starts the count again.
        if (slow_grabs_ < slow_grabs_told) TARQ_LOG(encoder_log, "slow grab: %1%ms", plan.grab_ms);
        if (slow_grabs_ == slow_grabs_told) driver_->slow_grab();
    } else {
        slow_grabs_ = 0;
    }
    if (driver_->display_changed) {
        // The driver's two notices are reset before they are acted on, so each is handled once.
        driver_->display_changed = 0;
        each_whiteboard([](whiteboard_driver& w) { w.display_changed(); });
    }
    if (driver_->reposition) {
        driver_->reposition = 0;
        Rect capture{0, 0, -1, -1};
        driver_->get_info(capture, nullptr);
        TARQ_LOG(encoder_log, "repositioning whiteboard: %1%, %2%", capture.x, capture.y);
        each_whiteboard([&](whiteboard_driver& w) { w.location(capture); });
    }
    // Created at the first update that gets this far, and needed by the restart below and by the
    // encoding steps.
    if (!coders_) coders_ = std::make_unique<rect_encoder_state>(scratch_);
    if (clear_encoders_) {
        clear_encoders_ = false;
        // The viewer learns of the restart through the options rectangle, if it accepts one.
        update_flags_ |= update_encoders_reset;
        TARQ_LOG(encoder_log, "clear encoders");
        if (coders_->zrle_compressor) coders_->zrle_compressor->end();
    }
    if (plan.frame && plan.frame->desktop_driver_id != desktop_driver_id_) {
        update_flags_ |= update_driver_changed;
        desktop_driver_id_ = plan.frame->desktop_driver_id;
        if (owner_) owner_->desktop_driver(desktop_driver_id_);
    }
}

// The frame's format, size, origin, focus and changes, into the tracker.
void encoder::fold_frame(update_plan& plan) {
    desktop_frame& frame = *plan.frame;
    if (!(frame.pixel_format == frame_format_)) retranslate_ = true;
    frame_format_ = frame.pixel_format;
    // A negative desktop size means the frame is the whole desktop. Otherwise the frame can be a
    // part of it, placed at frame_origin.
    const Size size = frame.desktop_size.w >= 0 && frame.desktop_size.h >= 0 ? frame.desktop_size
                                                                             : frame.frame_size;
    plan.size_changed = !(size == desktop_size_);
    desktop_size_ = size;
    if (frame.whole_frame) {
        if (debug()) TARQ_LOG(encoder_log, "faking user asked for whole region");
        plan.work.add_rect(Rect{0, 0, desktop_size_.w, desktop_size_.h});
    }
    const Point origin = frame.frame_origin;
    const bool part = frame.desktop_size.w >= 0 && (origin.x != 0 || origin.y != 0);
    Region frame_changed = static_cast<change_tracker&>(frame).changed();
    Region frame_copied = frame.copied();
    if (part) {
        // The frame counts from its own corner and the tracker from the desktop's: with origin
        // 1920,0 a change at 10,5 becomes 1930,5.
        frame_changed.translate(origin.x, origin.y);
        frame_copied.translate(origin.x, origin.y);
        // Pixels exist for the grabbed part alone, so the work area is cut to it, even after it
        // was widened above.
        plan.work.intersect_rect(Rect{origin.x, origin.y, frame.frame_size.w, frame.frame_size.h});
        if (debug())
            TARQ_LOG(encoder_log, "desktop frame: %1%,%2% (%3%,%4%)", origin.x, origin.y,
                     frame.frame_size.w, frame.frame_size.h);
    }
    if (plan.size_changed) {
        // Changes and copies recorded for the old size no longer fit, so they are dropped and the
        // whole new desktop counts as changed.
        tracker_.reset();
        frame.reset();
        frame_changed.clear();
        frame_copied.clear();
        tracker_.add_changed(Region(Rect{0, 0, desktop_size_.w, desktop_size_.h}));
        // Set directly instead of through undraw_cursor, whose old rectangle may lie outside the
        // new desktop, all of which is being sent anyway.
        cursor_.drawn = false;
        TARQ_LOG(encoder_log, "sending new size: %1%,%2%", desktop_size_.w, desktop_size_.h);
    }
    if (const Rect* f = frame.focus_rect()) {
        if (f->x != focus_.x || f->y != focus_.y || f->w != focus_.w || f->h != focus_.h) {
            plan.focus_changed = true;
            if (rect_valid(focus_)) {
                // The newly uncovered part alone is marked: moving the focus from columns 0-100 to
                // 50-150 adds columns 100-150.
                Region fresh{*f};
                fresh.subtract(Region(focus_));
                tracker_.add_changed(fresh);
            }
            focus_ = *f;
            if (debug())
                TARQ_LOG(encoder_log, "focus rect update: %1%,%2% (%3%,%4%)", f->x, f->y, f->w,
                         f->h);
        }
        // When a stream pauses, the owner may have been given a 1 by 1 region, so the focus is
        // announced again on resuming.
        if (plan.resuming) plan.focus_changed = true;
        plan.work.intersect_rect(*f);
    }
    if (frame_copied.has_rects()) tracker_.add_copied(frame_copied, frame.delta());
    tracker_.add_changed(frame_changed);
    Region outside(Rect{0, 0, desktop_size_.w, desktop_size_.h});
    // If nothing of the desktop is left after taking the work area away, the work covers all of
    // it, also when it is made of several rectangles.
    outside.subtract(plan.work);
    plan.requested_whole = !outside.has_rects();
}

// The clipboard waits while an options word goes out in this update.
void encoder::take_clipboard(update_plan& plan) {
    desktop_frame& frame = *plan.frame;
    if (static_cast<clipboard_tracker&>(frame).changed) {
        clipboard_pending_ = true;
        clipboard_text_ = frame.text;
    }
    if (settings_.clipboard_notify && focus_on_ && clip_on_ && clipboard_pending_ &&
        !plan.send_options)
        write_clipboard();
}

void encoder::take_layout(update_plan& plan) {
    desktop_frame& frame = *plan.frame;
    if (!caps_.accepts_region_streams || !frame.monitors_changed) return;
    // Cleared after the capability test, so a frame's layout notice is not used up by a viewer
    // that cannot read it.
    frame.monitors_changed = 0;
    plan.layout.monitors = frame.monitors.monitors;
    plan.layout.names = frame.monitors.names;
    plan.send_layout = true;
    if (remote_whiteboard_) remote_whiteboard_->pointer_event(whiteboard_clear, Point{0, 0});
}

// The cursor's shape and position; whether to draw it into the picture.
void encoder::track_cursor(update_plan& plan, bool rebuilt) {
    desktop_frame& frame = *plan.frame;
    bool removed = false;
    // New pixels would cover part of the drawn cursor, and a copy would carry it along, so its
    // full area is sent again first.
    if (cursor_.drawn && (tracker_.changed().intersects_rect(cursor_.drawn_rect) ||
                          tracker_.copied().intersects_rect(cursor_.drawn_rect))) {
        undraw_cursor();
        removed = true;
        if (debug()) TARQ_LOG(encoder_log, "clear cursor");
    }
    plan.shape_changed = frame.shape_changed != 0;
    if (plan.shape_changed) {
        undraw_cursor();
        const cursor_image& c = frame.cursor;
        cursor_.hot = {c.hot_x, c.hot_y};
        cursor_.size = {c.w, c.h};
        cursor_.pixels.assign(c.pixels);
        cursor_.mask.assign(c.mask);
    }
    bool inside = false;
    const Rect work_bound = plan.work.bounding_rect();
    if (frame.pos_changed) {
        undraw_cursor();
        // The frame's position is relative to its origin, while the rest of the encoder counts
        // from the desktop's corner.
        cursor_.pointer_pos = point_add(frame.pos, frame.frame_origin);
        inside = rect_contains_point(work_bound, cursor_.pointer_pos);
        plan.send_pos = inside && caps_.accepts_cursor_pos;
    }
    // With no reason to redraw, the viewer's picture is left as it is.
    if (!(inside || plan.shape_changed || removed || rebuilt)) return;
    bool render = false;
    const Rect cr = cursor_rect(cursor_.pointer_pos, cursor_.hot, cursor_.size);
    if (rect_contains_point(work_bound, cursor_.pointer_pos) && frame.pixel_format.bpp == 32 &&
        plan.work.intersects_rect(cr)) {
        // A viewer without cursor support gets it drawn. One that draws its own gets it when the
        // desktop's pointer is elsewhere and the viewer has been still for more than 500 ms: 200
        // ms after its last move nothing is drawn, after 600 ms it is.
        render =
            !caps_.accepts_cursor || (!(cursor_.pointer_pos.x == client_pointer_pos_.x &&
                                        cursor_.pointer_pos.y == client_pointer_pos_.y) &&
                                      clock_ms() - client_pointer_time_ > client_pointer_quiet_ms);
    }
    // A cursor larger than the desktop could not be shifted inside it by render_cursor.
    plan.render = render && cursor_.size.w > 0 && cursor_.size.h > 0 &&
                  cursor_.size.w <= desktop_size_.w && cursor_.size.h <= desktop_size_.h;
    if (plan.render && debug()) TARQ_LOG(encoder_log, "draw cursor");
}

void encoder::pseudo_header(update_plan& plan, const Rect& r, int32_t encoding) {
    write_rect_header(scratch_, r, encoding);
    ++plan.own;
}

// Options, formats, monitors, size, focus and cursor, ahead of the pixels.
void encoder::write_pseudo_rects(update_plan& plan) {
    if (plan.send_options) {
        TARQ_LOG(encoder_log, "sending options %1%", update_flags_);
        // The flags are split over the position fields: 0x00010003 gives x 3 and y 1. The height
        // carries the driver id.
        pseudo_header(plan,
                      Rect{static_cast<int32_t>(update_flags_ & 0xffff),
                           static_cast<int32_t>(update_flags_ >> 16), 0,
                           static_cast<int32_t>(desktop_driver_id_)},
                      enc_update_options);
        update_flags_ = 0;
    }
    // Waits for a frame, because the translators are rebuilt for the new format when one arrives.
    // The flag is cleared even if the viewer does not accept the rectangle.
    if (send_pixel_format_ && plan.frame) {
        send_pixel_format_ = false;
        if (caps_.accepts_pixel_format) {
            TARQ_LOG(encoder_log, "pixel format changed");
            pseudo_header(plan, Rect{0, 0, 0, 0}, enc_pixel_format);
            write_pixel_format(scratch_, client_format_);
        }
    }
    if (send_unicode_) {
        send_unicode_ = false;
        TARQ_LOG(encoder_log, "sending enable unicode");
        // Position x stands for keys and y for the clipboard, each 1 or 0, so a viewer with one of
        // the two abilities still gets the rectangle.
        pseudo_header(
            plan,
            Rect{caps_.accepts_unicode_keys ? 1 : 0, caps_.accepts_unicode_clipboard ? 1 : 0, 1, 0},
            enc_unicode_keys);
    }
    if (plan.send_layout) {
        TARQ_LOG(encoder_log, "sending monitor streams count:%1%",
                 static_cast<uint32_t>(plan.layout.monitors.size()));
        write_region_streams(scratch_, plan.layout);
        ++plan.own;
    }
    if (plan.size_changed) {
        TARQ_LOG(encoder_log, "desktop size change");
        if (settings_.select_monitor >= 0 && owner_) {
            Rect capture{0, 0, -1, -1};
            // The desktop's origin comes from the driver, since the encoder's own coordinates
            // start at 0,0.
            driver_->get_info(capture, nullptr);
            owner_->region(Rect{capture.x, capture.y, desktop_size_.w, desktop_size_.h});
        }
        // DesktopSize is preferred, with ExtendedDesktopSize as the alternative; a viewer with
        // neither gets no size rectangle.
        if (caps_.accepts_desktop_size) {
            pseudo_header(plan, Rect{0, 0, desktop_size_.w, desktop_size_.h}, enc_desktop_size);
        } else if (caps_.accepts_extended_desktop_size) {
            write_extended_desktop_size(scratch_);
            ++plan.own;
        }
    }
    if (plan.focus_changed) {
        Rect capture{0, 0, -1, -1};
        driver_->get_info(capture, nullptr);
        // The owner gets the focus in the capture's coordinates, the viewer gets it relative to
        // the desktop.
        if (owner_)
            owner_->region(Rect{focus_.x + capture.x, focus_.y + capture.y, focus_.w, focus_.h});
        if (caps_.accepts_focus) pseudo_header(plan, focus_, enc_focus_rect);
    }
    if (plan.shape_changed && caps_.accepts_cursor) {
        write_cursor(scratch_);
        ++plan.own;
    }
    if (plan.send_pos)
        pseudo_header(plan, Rect{cursor_.pointer_pos.x, cursor_.pointer_pos.y, 0, 0},
                      enc_cursor_pos);
}

// Copied, changed and refresh rectangles, and the drawn cursor.
void encoder::encode_changes(update_plan& plan) {
    encode_context& context = plan.context;
    if (plan.frame) {
        int32_t stride = 0;
        context.translator = frame_translator_.get();
        context.data = plan.frame->buffer(stride);
        context.stride = stride;
        // Minus the origin, so that adding dx and dy turns a desktop position into one in the
        // frame.
        context.dx = -plan.frame->frame_origin.x;
        context.dy = -plan.frame->frame_origin.y;
        context.frame_size = plan.frame->frame_size;
        context.lossy_refresh = lossy_refresh_;
        context.quality = quality_;
    }
    if (!plan.any || !plan.frame) {
        // A moved pointer can need drawing even when no pixel has changed.
        if (plan.render && context.data) render_cursor(context);
        return;
    }
    update_info& info = plan.info;
    context.copied = info.copied;
    if (info.copied.has_rects()) {
        if (caps_.accepts_copy_rect) {
            plan.own += static_cast<uint32_t>(info.copied.num_rects());
            write_copy_rects(scratch_, info.copied, info.delta);
        } else {
            // Without CopyRect the moved pixels are sent as changed.
            info.changed.add_region(info.copied);
            // The context must not report a copy that was turned into changed pixels.
            context.copied.clear();
        }
    }
    plan.all_written = context.data && encode_changed(plan);
    // Drawn after the changed rectangles, which could otherwise cover it.
    if (plan.render && context.data) {
        if (debug()) TARQ_LOG(encoder_log, "render cursor");
        render_cursor(context);
    }
    // Refreshing is extra work, done when all the changed rectangles went out.
    if (plan.all_written && info.refresh.has_rects()) encode_refresh(plan);
}

// Stops eight short of the limit, because the drawn cursor and the back-buffer rectangles are
// written without asking for room.
bool encoder::rect_room(const update_plan& plan) const {
    return plan.own + coders_->rects_written < max_rects_per_update - 8;
}

// False when the update ran out of rectangles or a coder stopped.
bool encoder::encode_changed(update_plan& plan) {
    std::vector<Rect> rects;
    plan.info.changed.get_rects(rects, true, true);
    if (debug()) TARQ_LOG(encoder_log, "changed rects %1%", static_cast<uint32_t>(rects.size()));
    for (const Rect& r : rects)
        if (!rect_room(plan) || !encode_rect(plan.context, r, caps_.preferred_encoding))
            return false;
    return true;
}

// Lossy areas again without loss, into the back buffer when the viewer has one.
void encoder::encode_refresh(update_plan& plan) {
    encode_context& context = plan.context;
    std::vector<Rect> rects;
    plan.info.refresh.get_rects(rects, true, true);
    TARQ_LOG(encoder_log, "updated rects %1%", static_cast<uint32_t>(rects.size()));
    if (caps_.accepts_back_buffer) {
        pseudo_header(plan, Rect{1, 0, 0, 1}, enc_back_buffer);
        context.budget = refresh_budget;
        // While the back buffer is being written, new lossy marks are to land in its own set. The
        // swap after the loop puts both sets back, so the two must stay paired.
        context.lossy_marked.swap(context.lossy_back);
    }
    context.quality = 0;
    for (const Rect& r : rects)
        if (!rect_room(plan) || !encode_rect(context, r, enc_zrle)) break;
    if (caps_.accepts_back_buffer) context.lossy_marked.swap(context.lossy_back);
}

// The closing BackBuffer rectangle with the idle areas; returns the update's count.
uint32_t encoder::write_idle_rects(update_plan& plan) {
    uint32_t count = plan.own + coders_->rects_written;
    // An update without rectangles stays at 0, so that send_rects can tell that there is nothing
    // to send.
    if (!caps_.accepts_back_buffer || count == 0) return count;
    std::vector<Rect> idle;
    plan.context.idle.get_rects(idle, true, true);
    if (!idle.empty()) {
        TARQ_LOG(encoder_log, "idle rects %1%", static_cast<uint32_t>(idle.size()));
        // The width field carries the number of areas and the areas follow as data: three idle
        // areas give width 3, yet the whole adds one to the count.
        write_rect_header(scratch_, Rect{0, 1, static_cast<int32_t>(idle.size()), 0},
                          enc_back_buffer);
        for (const Rect& r : idle) {
            scratch_.write_compact_u16(static_cast<uint32_t>(r.x));
            scratch_.write_compact_u16(static_cast<uint32_t>(r.y));
            scratch_.write_compact_u16(static_cast<uint32_t>(r.w));
            scratch_.write_compact_u16(static_cast<uint32_t>(r.h));
        }
    } else {
        write_rect_header(scratch_, Rect{0, 0, 0, 0}, enc_back_buffer);
    }
    return count + 1;
}

// The header with the real count, then the scratch stream's rectangles.
void encoder::send_rects(update_plan& plan, uint32_t count) {
    netbuf rects = scratch_.take_buffer();
    // The written counter starts again here too, so the next update finds an empty scratch stream.
    scratch_.reset_written();
    if (count == 0) {
        // Cut text or a colour map may have been written all the same.
        flush_output();
        if (user_active_) user_active_check(false);
        // requested_ is left as it stands, so the request is still open when something changes.
        wait_for_update();
        return;
    }
    if (count > max_rects_per_update) throw tarq::exception("rect number not in sync");
    if (debug()) TARQ_LOG(encoder_log, "sending %1%", count);
    write_update_header(out_, handshake_.compact(), count);
    out_.write_netbuf(rects);
    // Compact writing is switched off again once the update header and its rectangles are in.
    out_.set_compact(false);
    const uint64_t encode_ms =
        static_cast<uint64_t>(std::max<int64_t>(clock_ms() - plan.detect_start, 0));
    stats_.encode_times.add(encode_ms);
    netbuf out = out_.take_buffer();
    const uint64_t bytes = out.size();
    if (owner_ && !out.empty()) owner_->send(out);
    static auto* const send_kbytes =
        typed_metric<tarq::metric::kind_count_2000>("_vask.enc.send_kbytes");
    // Whole thousands of bytes: 999 counts as 0.
    add_metric(send_kbytes, static_cast<int64_t>(bytes / 1000));
    stats_.update_bytes.add(bytes);
    // The request counts as answered once the update is handed over; further updates need a new
    // one from the viewer.
    requested_.clear();
    // Start of the waiting time that on_update_request measures.
    stats_.last_update_time = clock_ms();
    // True when this update announced a new size through DesktopSize and also carried the full
    // desktop. The next update request reads the flag and clears it.
    size_sent_whole_ =
        plan.size_changed && caps_.accepts_desktop_size && plan.all_written && plan.requested_whole;
}

} // namespace vask
