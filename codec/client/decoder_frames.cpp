// vask::decoder: the host frames it draws into, the BackBuffer pair, the end
// of an update and its presentation, and the requests that follow once
// presentation has caught up.
#include <algorithm>
#include <thread>

#include "codec/client/decoder.h"
#include "codec/client/decoder_internal.h"
#include "codec/common/clock.h"
#include "codec/common/debug.h"
#include "codec/common/encodings.h"
#include "codec/common/flags.h"
#include "codec/common/messages.h"
#include "codec/common/stream/stream_in.h"
#include "foundation/base/clock.h"
#include "foundation/base/exception.h"
#include "foundation/task/sequence_checker.h"
#include "foundation/task/timed_task.h"

namespace vask {

namespace {

// Carries an update from its rectangles to the next request. prepare_rect checks a rectangle and
// creates frame 0 on demand, on_back_buffer selects the frame drawn into and copies between the
// two, and end_update presents frame 0. A reported render time lowers frames_in_flight_, and once
// few enough frames are outstanding build_requests writes pending format, encoding and clipboard
// changes ahead of the update request. While the view is hidden, that request is parked for
// visible_ to send.
constexpr int32_t max_same_cursor_retries = 10;
constexpr int64_t retry_step_ms = 100;
constexpr int32_t max_frames_in_flight_to_request = 1;
constexpr uint8_t flag_quality_mask = 0x7;
constexpr auto format_switch_pause = std::chrono::milliseconds(10);

} // namespace

// Rejects a rectangle that leaves the framebuffer. While the size is still its initial -1 by -1,
// even an empty one fails, as its right edge 0 is greater than -1.
void decoder::check_rect(const Rect& r) const {
    // 64-bit sums: fields read in compact form may be as large as 2^32 - 1.
    if (r.x < 0 || r.y < 0 || r.w < 0 || r.h < 0 || rect_right(r) > framebuffer_size_.w ||
        rect_bottom(r) > framebuffer_size_.h)
        throw tarq::exception("invalid update sizes");
}

tarq_abi::ref<input_event_ifc> decoder::ensure_input_proxy() {
    if (!input_proxy_)
        input_proxy_ = alloc_input_proxy(tarq::refc_obj<input_proxy>(this), direct_keys_);
    return input_proxy_;
}

// with_input: the frame the host shows, which comes with the input proxy.
tarq_abi::ref<tarq_abi::image_frame_ifc> decoder::new_frame(bool with_input) {
    tarq_abi::ref<input_event_ifc> proxy;
    if (with_input) proxy = ensure_input_proxy();
    tarq_abi::ref<tarq_abi::image_frame_ifc> frame =
        owner().alloc_frame(framebuffer_size_, proxy.get());
    if (!frame) return frame;
    if (with_input) {
        soft_cursor_needed_ = frame->version() < tarq_abi::frame_version_cursor;
        // A new frame carries no drawn cursor; leaving the mark set would write the old frame's
        // saved pixels into it.
        cursor_shown_ = false;
    }
    if (frame->version() >= tarq_abi::frame_version_flag) frame->set_flag(false);
    return frame;
}

// Call before drawing into r. The check comes first so that a bad rectangle neither disturbs the
// cursor nor allocates a frame. Only frame 0 is created here; frame 1 has to come from
// on_back_buffer.
void decoder::prepare_rect(const Rect& r) {
    check_rect(r);
    if (frame_index_ != 0) return;
    hide_cursor_over(r);
    if (!frames_[0]) frames_[0] = new_frame(true);
}

tarq_abi::image_frame_ifc& decoder::current_frame() {
    tarq_abi::image_frame_ifc* frame = frames_[frame_index_].get();
    if (!frame) tarq::raise_null_reference();
    return *frame;
}

void decoder::set_frame_flag(bool on) {
    if (buttons_ & 0xA0) on = true;
    if (on == frame_flag_ || !frames_[0] || frames_[0]->version() < tarq_abi::frame_version_flag)
        return;
    frame_flag_ = on;
    frames_[0]->set_flag(on);
}

// Here r.x names the frame to draw into, r.y the frame to copy from, and the items are the areas
// to copy. The choice in frame_index_ outlasts the call, so it also directs later drawing.
void decoder::on_back_buffer(const Rect& r, const std::vector<Rect>& items) {
    frame_index_ = r.x;
    // With the flag enabled, a missing frame 0 is left to prepare_rect, which makes it with the
    // input proxy.
    const bool can_alloc = !flags::skip_back_buffer_alloc.enabled() || r.x == 1;
    if (debug_on(debug_decoder))
        TARQ_LOG(decoder_log, "backbuffer %1% can_alloc: %2%", r.x, can_alloc);
    if (!frames_[r.x] && can_alloc) frames_[r.x] = new_frame(false);
    if (debug_on(debug_decoder)) TARQ_LOG(decoder_log, "backbuffer items %1%", r.w);
    for (const Rect& item : items) {
        TARQ_LOG(decoder_log, "copy rect update: [%1%,%2%] by [%3%,%4%]", item.x, item.y, item.w,
                 item.h);
        if (frame_index_ == r.y || !frames_[r.y]) continue;
        // Frame 0's drawn cursor must not be copied into the other frame.
        if (r.y == 0) hide_cursor_over(item);
        prepare_rect(item);
        current_frame().copy_from(item, frames_[r.y].get());
        outline(item);
    }
    if (r.h == 0) rects_left_ = 1;
}

void decoder::end_update() {
    set_state(state_normal);
    if (debug_on(debug_decoder)) TARQ_LOG(decoder_log, "done");
    const int64_t now = now_ms();
    const int64_t ftf = now - last_frame_ms_;
    last_frame_ms_ = now;
    static auto* const ftf_times = typed_metric<tarq::metric::kind_ms>("_vask.dec.ftf_times");
    add_metric(ftf_times, ftf);
    ftf_mean_.add(ftf, 1);
    const int64_t update = now - update_start_ms_;
    update_start_ms_ = now;
    static auto* const update_times =
        typed_metric<tarq::metric::kind_ms_2000>("_vask.dec.update_times");
    add_metric(update_times, update);
    window_add(stat_update_times, static_cast<uint64_t>(std::max<int64_t>(0, update)));
    // Blended in before present, so that the picture shown includes the software cursor.
    cursor_render(true);
    if (only_same_cursor_) {
        // The wait grows by 100 ms a time, from 100 up to 1000, so a peer repeating one cursor is
        // not polled at full speed. Presenting an update resets it.
        same_cursor_retries_ = std::min(same_cursor_retries_ + 1, max_same_cursor_retries);
        request_after(same_cursor_retries_ * retry_step_ms);
        return;
    }
    ++frames_in_flight_;
    same_cursor_retries_ = 0;
    tarq_abi::ref<frame_presented> callback(
        new frame_presented(tarq::refc_obj<decoder>(this), clock_us()));
    if (frame_index_ != 0) TARQ_LOG(decoder_log, "possible bug, frame index is %1%", frame_index_);
    if (frames_[0]) frames_[0]->present(callback.get());
}

void decoder::outline(const Rect& r) {
    if (debug_changes_ == debug_changes::none) return;
    if ((debug_changes_ == debug_changes::frame_0 && frame_index_ == 1) ||
        (debug_changes_ == debug_changes::frame_1 && frame_index_ == 0))
        return;
    // Bars are at most 3 pixels thick and stay inside the rectangle: for a height of 2, t is 2 and
    // the top and bottom bars coincide.
    const int32_t t = std::min(r.h, 3);
    const int32_t s = std::min(r.w, 3);
    tarq_abi::image_frame_ifc& frame = current_frame();
    frame.fill({r.x, r.y, r.w, t}, outline_colour_);
    frame.fill({r.x, r.y + r.h - t, r.w, t}, outline_colour_);
    frame.fill({r.x, r.y, s, r.h}, outline_colour_);
    frame.fill({r.x + r.w - s, r.y, s, r.h}, outline_colour_);
}

void decoder::add_statistic(decoder_stats category, uint64_t value) {
    TARQ_CHECK_ON(executor_.pair());
    window_add(category, value);
    if (category != stat_render_times) return;
    static auto* const render_times =
        typed_metric<tarq::metric::kind_us_200000>("_vask.dec.render_times");
    add_metric(render_times, static_cast<int64_t>(std::min<uint64_t>(value, INT32_MAX)));
    // With the limit at 1, going from 3 frames to 2 asks for nothing, while going from 2 to 1
    // sends a request, so the next update is fetched while one frame is still in flight.
    if (--frames_in_flight_ <= max_frames_in_flight_to_request) request_if_visible();
}

// While hidden, only a flag is kept, so visible_ later sends a single request however many were
// held back.
void decoder::request_if_visible() {
    if (state_ >= state_stopped) return;
    if (visible_flag_)
        request_update_(true);
    else
        request_pending_ = true;
}

void decoder::request_after(int64_t delay_ms) {
    after(delay_ms, [](decoder& d) { d.request_if_visible(); });
}

void decoder::visible_(bool on) {
    TARQ_CHECK_ON(executor_.pair());
    if (on == visible_flag_) return;
    TARQ_LOG(decoder_log, "decoder visible: %1%", on);
    visible_flag_ = on;
    if (on && request_pending_ && state_ == state_normal) {
        request_pending_ = false;
        request_update_(true);
    }
}

// A full request is remembered even when the state forbids sending, and a later incremental one
// does not cancel it.
void decoder::request_update_(bool incremental) {
    TARQ_CHECK_ON(executor_.pair());
    full_update_ |= !incremental;
    if (state_ != state_normal && state_ != state_update) return;
    build_requests(output_);
    flush_output();
}

void decoder::flush_output() {
    netbuf bytes = output_.take_buffer();
    if (!bytes.empty()) send_bytes(bytes);
}

void decoder::send_bytes(netbuf& bytes) {
    window_add(stat_sent_bytes, bytes.size());
    static auto* const send_metric =
        typed_metric<tarq::metric::kind_count_2000>("_vask.dec.send_bytes");
    add_metric(send_metric, static_cast<int64_t>(bytes.size()));
    owner().send(bytes);
}

void decoder::build_requests(stream_out& out) {
    // Both clocks restart here, so the times end_update reports next run from this request rather
    // than from the previous frame.
    update_start_ms_ = last_frame_ms_ = now_ms();
    if (debug_on(debug_decoder)) TARQ_LOG(decoder_log, "request full:%1%", full_update_);
    if (requested_format_.bpp != 0) {
        TARQ_LOG(decoder_log, "new pf:%1%", requested_format_.bpp);
        if (!server_sent_format_) {
            // The server will not confirm the switch, so the recording learns of it here.
            TARQ_LOG(decoder_log, "old pixel format change");
            server_format_ = requested_format_;
            coders_.format = server_format_;
            rebuild_palette();
            std::this_thread::sleep_for(format_switch_pause);
            stream_out_nb rec;
            rec.write_u8(msg_framebuffer_update);
            rec.write_u8(0);
            rec.write_u16(1);
            write_rect_header(rec, {0, 0, 0, 0}, enc_pixel_format);
            write_pixel_format(rec, requested_format_);
            netbuf synthetic = rec.take_buffer();
            owner().record(synthetic);
            std::this_thread::sleep_for(format_switch_pause);
        }
        write_set_pixel_format(out, requested_format_);
        full_update_ = true;
        requested_format_.bpp = 0;
        out.flush();
    }
    // Zero means no change is waiting. The field starts at 16, so the first request announces the
    // encodings and is a full one.
    if (requested_encoding_ != 0) {
        TARQ_LOG(decoder_log, "new encodings:%1%", requested_encoding_);
        std::vector<int32_t> list;
        build_client_encodings(list, requested_encoding_);
        write_set_encodings(out, list);
        full_update_ = true;
        requested_encoding_ = 0;
    }
    if (clipboard_enabled_ && control_view_) send_clipboard(out);
    Rect area{0, 0, framebuffer_size_.w, framebuffer_size_.h};
    // A focus wholly outside the framebuffer shrinks the request to one pixel, which keeps the
    // rectangle valid without fetching picture data nobody sees.
    if (rect_valid(local_focus_) && !rect_clip(area, local_focus_)) area = {0, 0, 1, 1};
    update_request request;
    request.rect = area;
    // Read only after format and encoding changes have had their chance to force a full update,
    // then cleared for the next request.
    request.incremental = full_update_ ? 0 : 1;
    full_update_ = false;
    request.quality = static_cast<uint8_t>(jpeg_class_ & flag_quality_mask);
    request.lossy_refresh = lossy_ ? 1 : 0;
    request.focus_off = focused_ ? 0 : 1;
    request.clip_off = clipboard_enabled_ && control_view_ && clipboard_driver_ ? 0 : 1;
    write_update_request(out, request);
}

// Reports the overlap of framebuffer, local focus and server focus, leaving out a focus that is
// not valid. In a 1920 by 1080 framebuffer, local {100, 100, 800, 600} and server {500, 0, 1000,
// 400} give {500, 100, 400, 300}; no overlap gives the invalid {0, 0, -1, -1}.
void decoder::report_focus() {
    Rect r{0, 0, framebuffer_size_.w, framebuffer_size_.h};
    bool ok = true;
    if (rect_valid(local_focus_)) ok = rect_clip(r, local_focus_);
    if (ok && rect_valid(server_focus_)) ok = rect_clip(r, server_focus_);
    focus_report_ = ok ? r : Rect{0, 0, -1, -1};
    owner().focus_changed(focus_report_);
}

void decoder::set_focus_(const Rect& r) {
    TARQ_CHECK_ON(executor_.pair());
    // Compared before the old focus is replaced: if either corner of the new one falls outside it,
    // the view takes in area that earlier requests left out, which an incremental update might not
    // fill.
    if (rect_valid(local_focus_) && rect_valid(r) &&
        (!rect_contains_point(local_focus_, {r.x, r.y}) ||
         !rect_contains_point(local_focus_, {static_cast<int32_t>(rect_right(r)),
                                             static_cast<int32_t>(rect_bottom(r))})))
        full_update_ = true;
    local_focus_ = r;
    // Anything smaller than 2 by 2 or with a negative origin clears the focus, and the whole
    // framebuffer is requested in full.
    if (r.w < 2 || r.h < 2 || r.x < 0 || r.y < 0) {
        local_focus_ = {0, 0, -1, -1};
        full_update_ = true;
    }
    report_focus();
}

// Validates before changing anything, so a rejected layout leaves the monitors, size and frames as
// they were.
void decoder::apply_layout(monitor_layout layout) {
    if (layout.monitors.empty()) throw tarq::exception("empty monitors");
    const Rect bounds = selected_monitors_bounding_rect(layout.monitors);
    TARQ_LOG(decoder_log, "desktop regions size:%1%.%2%", bounds.w, bounds.h);
    if (bounds.w <= 0 || bounds.h <= 0 ||
        !framebuffer_size_allowed(static_cast<uint32_t>(bounds.w), static_cast<uint32_t>(bounds.h)))
        throw tarq::exception("invalid desktop size");
    const Size size{bounds.w, bounds.h};
    std::swap(monitors_, layout);
    const bool changed = !(size == framebuffer_size_);
    framebuffer_size_ = size;
    owner().monitors_changed(framebuffer_size_, monitors_);
    if (!changed) return;
    if (frames_[0]) {
        cursor_render(false);
        // Both frames have the old size. Frame 1 is not remade here but when on_back_buffer next
        // selects it.
        for (auto& frame : frames_) {
            if (frame) frame->close();
            frame.reset();
        }
        report_focus();
        frames_[0] = new_frame(true);
        return;
    }
    report_focus();
}

void decoder::rebuild_palette() {
    const PixelFormat& pf = server_format_;
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c[3];
        if (pf.true_colour) {
            const PixelFormat::channel* channels[3] = {&pf.red, &pf.green, &pf.blue};
            for (int k = 0; k < 3; ++k) {
                // Scales a channel to 0..255 with rounding: max 7 and shift 5 turn index 0x60 into
                // 3, then (3 * 255 + 3) / 7 = 109.
                const auto& ch = *channels[k];
                // Formats are validated on receipt; the guards keep a default-built one safe.
                c[k] = ch.max == 0 || ch.shift >= 32
                           ? 0
                           : (((i >> ch.shift) & ch.max) * 255 + ch.max / 2) / ch.max;
                c[k] = std::min<uint32_t>(c[k], 255);
            }
        } else {
            // Colour map entries are 16 bits wide and only the high byte is kept: 0x80FF becomes
            // 0x80.
            for (int k = 0; k < 3; ++k)
                c[k] = colour_map_[i][k] >> 8;
        }
        coders_.palette[i] = 0xFF000000u | c[0] << 16 | c[1] << 8 | c[2];
    }
}

} // namespace vask
