// vask::decoder::received_ and what the decoder makes of the server's
// messages: the handshake end runs first, then the server_msg_reader, one
// message or, inside a FramebufferUpdate, one rectangle per step. A step
// consumes a whole unit or throws vask::incomplete before committing, so it
// runs again from the unit's first byte once more bytes are there.
#include <algorithm>

#include "codec/client/decoder.h"
#include "codec/client/decoder_internal.h"
#include "codec/common/clock.h"
#include "codec/common/debug.h"
#include "codec/common/encodings.h"
#include "codec/common/flags.h"
#include "codec/common/handshake.h"
#include "codec/common/messages.h"
#include "codec/common/stream/stream_in.h"
#include "codec/common/text.h"
#include "codec/common/wire_limits.h"
#include "foundation/base/exception.h"
#include "foundation/base/random.h"
#include "foundation/io/packet.h"
#include "foundation/io/zlib_filter.h"
#include "foundation/task/sequence_checker.h"

namespace vask {

namespace {

// Turns the bytes received from the server into decoder state, drawn rectangles and calls on the
// owner. received_ appends them to input_ and runs step for as long as whole units are there; step
// picks the handshake, the message reader or the rectangle reader by state_, and the on_ methods
// act on what was parsed. on_server_init opens the normal state, on_update_begin enters an update
// and sets rects_left_, and on_rect_end counts that down to end_update. The clipboard and Unicode
// flags learned here steer how the input side sends.
constexpr int32_t max_desktop_driver = 8;

// Stands in for a monitor list when only a size is known: one selected monitor over the whole
// framebuffer, with one name to match.
monitor_layout one_monitor(int32_t w, int32_t h) {
    monitor_layout layout;
    layout.monitors.push_back({{0, 0, w, h}, 1});
    layout.names.push_back("na");
    return layout;
}

// Inflates at most `limit` bytes; more, or data that does not inflate, is a
// protocol error.
std::string inflate_bounded(const std::string& data, std::size_t limit) {
    netbuf out;
    try {
        // The limit applies to the inflated size, since a short compressed text can expand
        // enormously. On failure the partial output is thrown away.
        tarq::zlib_decompress unzip(false, limit);
        unzip.push(out, data.data(), data.size());
    } catch (const tarq::exception&) {
        throw tarq::exception("cut text too long");
    }
    return out.to_string();
}

} // namespace

void decoder::received_(netbuf& data) {
    TARQ_CHECK_ON(executor_.pair());
    // States beyond state_update no longer take data, so late bytes are dropped uncounted.
    if (state_ > state_update) return;
    const std::size_t n = data.size();
    window_add(stat_received_bytes, n);
    static auto* const rec_kbytes =
        typed_metric<tarq::metric::kind_count_2000>("_vask.dec.rec_kbytes");
    // Counted in whole kilobytes: 2500 bytes add 2, and 999 add 0.
    add_metric(rec_kbytes, static_cast<int64_t>(n / 1000));
    try {
        input_.append(data);
        // A unit that ran short is not parsed again before it can get further.
        if (!input_.ready()) return;
        input_.set_compact(false);
        // state_ is tested again after each step, because a step can itself take the decoder out
        // of the states that read.
        while (input_.commit() && state_ <= state_update)
            step(input_);
    } catch (const incomplete&) {
        if (debug_on(debug_decoder)) TARQ_LOG(decoder_log, "incomplete");
        // Running short is the normal way for a batch to end, and earlier steps may have left
        // replies in output_, so these still go out. The error paths below rethrow without
        // flushing.
        flush_output();
        return;
    } catch (const tarq::exception& e) {
        TARQ_LOG(decoder_log, "exception; proto_state:%1% update_left:%2% exc:%3%", state_,
                 rects_left_, e.what());
        if (flags::disconnect_on_error.enabled()) stop();
        throw;
    } catch (...) {
        TARQ_LOG(decoder_log, "exception; proto_state:%1% update_left:%2%", state_, rects_left_);
        if (flags::disconnect_on_error.enabled()) stop();
        throw;
    }
    flush_output();
}

void decoder::step(stream_in& in) {
    switch (state_) {
    case state_version:
    case state_security:
    case state_security_result:
    case state_server_init:
        // A true result means the handshake has ended and its init data can be read; until then
        // state_ just follows the handshake's own state.
        if (handshake_.step(in, output_))
            on_server_init(handshake_.init());
        else
            set_state(handshake_.state());
        return;
    case state_normal:
        return reader_.read_message(in);
    case state_update:
        return reader_.read_rect(in);
    default:
        return;
    }
}

void decoder::on_server_init(const server_init& init) {
    framebuffer_size_ = {static_cast<int32_t>(init.width), static_cast<int32_t>(init.height)};
    server_format_ = init.format;
    // The coders keep their own copy of the pixel format, which must change together with
    // server_format_, here and in on_pixel_format.
    coders_.format = server_format_;
    server_name_ = init.name;
    reader_.set_negotiated(handshake_.compact());
    monitors_ = one_monitor(framebuffer_size_.w, framebuffer_size_.h);
    rebuild_palette();
    owner().server_name(server_name_);
    owner().monitors_changed(framebuffer_size_, monitors_);
    report_focus();
    if (!(server_format_ == requested_format_)) {
        log_pixel_format(decoder_log, "server pixel format:", server_format_);
    } else {
        TARQ_LOG(decoder_log, "server pixel format same");
    }
    // A clipboard that cannot be had leaves the viewer without one, not the stream.
    clipboard_driver_.reset();
    // On failure the pointer stays null after the reset, which is why each use in the input code
    // tests it first.
    guarded("a clipboard that cannot be had leaves the viewer without one",
            [&] { clipboard_driver_ = alloc_clipboard_driver(); });
    full_update_ = true;
    state_ = state_normal; // build_requests sends only in states 4 and 5
    build_requests(output_);
    // The assignment above went round set_state, so the change is made again through it once the
    // first request is written.
    set_state(state_normal);
    TARQ_LOG(decoder_log, "ready");
}

void decoder::on_update_begin(uint32_t count) {
    rects_left_ = static_cast<int32_t>(count);
    set_state(state_update);
    if (debug_on(debug_decoder))
        TARQ_LOG(decoder_log, "frame buffer updates : %1% (%2%)", count, reader_.compact());
    const int64_t now = now_ms();
    // Measured from the start of one update to the start of the next. The window takes an unsigned
    // value, so a negative wait is raised to 0 first; -5 would otherwise turn into
    // 18446744073709551611.
    const int64_t wait = now - update_start_ms_;
    update_start_ms_ = now;
    static auto* const waits = typed_metric<tarq::metric::kind_ms>("_vask.dec.update_waits");
    add_metric(waits, wait);
    window_add(stat_update_waits, static_cast<uint64_t>(std::max<int64_t>(0, wait)));
    window_add(stat_frames, 1);
    request_pending_ = false;
    // Keeps the full count for on_rect_end, as rects_left_ runs down.
    rects_in_update_ = rects_left_;
    only_same_cursor_ = false;
    // With no rectangles, on_rect_end never runs to finish the update, so the state goes back
    // here. The next request is delayed, which keeps a run of empty updates from becoming a tight
    // loop.
    if (count == 0) {
        set_state(state_normal);
        request_after(100);
        return;
    }
    // The OR sets the top byte, so the random colour is fully opaque in 0xAARRGGBB form.
    if (debug_changes_ != debug_changes::none) outline_colour_ = tarq::random() | 0xFF000000u;
}

void decoder::on_colour_map(const color_map_entries& map) {
    TARQ_LOG(decoder_log, "reading color map entries...");
    // The table has 256 entries; a write past it is refused rather than clipped.
    if (uint64_t{map.first} + map.count > colour_map_size)
        throw tarq::exception("invalid color map");
    // map.entries is indexed by the absolute colour number, not by the offset from map.first.
    for (uint32_t i = map.first; i < map.first + map.count; ++i) {
        colour_map_[i][0] = map.entries[i].r;
        colour_map_[i][1] = map.entries[i].g;
        colour_map_[i][2] = map.entries[i].b;
    }
    rebuild_palette();
}

void decoder::on_bell() {
    TARQ_LOG(decoder_log, "bell");
}

void decoder::on_drag_drop() {
    TARQ_LOG(decoder_log, "drag&drop");
}

void decoder::on_console_buffer() {
    if (debug_on(debug_decoder)) TARQ_LOG(decoder_log, "console buffer");
}

void decoder::on_server_cut_text(std::string& text, uint8_t flags) {
    // The text itself is never logged.
    if (debug_on(debug_clipboard))
        TARQ_LOG(decoder_log, "server cut text: %1%", static_cast<uint64_t>(text.size()));
    else
        TARQ_LOG(decoder_log, "server cut text");
    // Returns before inflating, so unwanted text costs no decompression.
    if (!clipboard_enabled_ || !control_view_) return;
    // Needs both the option set by on_update_options and the flag on this very text; otherwise the
    // bytes are taken as they are.
    if (zip_clipboard_ && (flags & cut_text_zipped))
        text = inflate_bounded(text, max_cut_text_bytes);
    remote_text_ = unicode_clipboard_ ? std::move(text) : utf8_from_latin1(text);
    // Only marks the text as waiting: focus_settled puts it on the local clipboard when focus
    // leaves. A newer text replaces one still waiting.
    apply_pending_ = true;
}

void decoder::on_rect_begin(const Rect& r, int32_t encoding) {
    rect_start_us_ = clock_us();
    if (debug_on(debug_decoder))
        TARQ_LOG(decoder_log, "rect %1% enc %2% comp %3% %4%,%5%,%6%,%7%", rects_left_,
                 encoding_name(encoding), reader_.compact(), r.x, r.y, r.w, r.h);
}

void decoder::on_rect_end(const Rect& r, int32_t encoding) {
    (void)r;
    const int64_t spent = clock_us() - rect_start_us_;
    window_add(stat_rect_times, static_cast<uint64_t>(std::max<int64_t>(0, spent)));
    static auto* const rect_times =
        typed_metric<tarq::metric::kind_us_200000>("_vask.dec.rect_times");
    add_metric(rect_times, spent);
    // The mark survives only if the update's sole rectangle is a cursor.
    if (encoding != enc_cursor || rects_in_update_ != 1) only_same_cursor_ = false;
    // With three rectangles the count goes 2, 1, 0, and the third call ends the update.
    if (--rects_left_ < 1) end_update();
}

void decoder::on_image_rect(const Rect& r, int32_t encoding, stream_in& in) {
    prepare_rect(r);
    switch (encoding) {
    case enc_raw:
        // The frame is looked up again for each rectangle, so target_ does not go on drawing into
        // an earlier one.
        target_->frame = &current_frame();
        decode_raw_rect(coders_, r, in, *target_);
        break;
    case enc_zrle: {
        target_->frame = &current_frame();
        coders_.frame = target_.get();
        // The coder adds to windows 11 and 12, which get_statistics reads.
        std::lock_guard<std::mutex> lock(stats_lock_);
        // The coder writes through these two pointers, so the lock taken above is held until
        // decoding is done, and other users of stats_lock_ wait that long.
        coders_.inflate_window = &windows_[stat_zrle_times];
        coders_.tile_window = &windows_[stat_rle_times];
        decode_zrle_rect(coders_, r, in);
        break;
    }
    case enc_jpeg: {
        target_->frame = &current_frame();
        coders_.frame = target_.get();
        decode_jpeg_rect(coders_, r, in);
        // Not reached if the decoder throws incomplete, so only a whole rectangle is counted. The
        // time runs from on_rect_begin and so includes prepare_rect.
        const int64_t spent = clock_us() - rect_start_us_;
        window_add(stat_jpeg_times, static_cast<uint64_t>(std::max<int64_t>(0, spent)));
        jpeg_mean_.add(spent, rect_area(r));
        static auto* const jpeg_times =
            typed_metric<tarq::metric::kind_us_200000>("_vask.dec.jpeg_times");
        add_metric(jpeg_times, spent);
        break;
    }
    default:
        // The length of an unknown encoding's data is unknown too, so it cannot be skipped to find
        // the next rectangle.
        throw tarq::exception("This encoding is not supported.");
    }
    outline(r);
}

void decoder::on_copy_rect(const Rect& r, const Point& source) {
    if (debug_on(debug_decoder))
        TARQ_LOG(decoder_log, "copy rect update: [%1%,%2%]", source.x, source.y);
    // The source has its own position but the size of r: a 10 by 20 copy from 5,5 checks {5, 5,
    // 10, 20}. This comes before any drawing, so a bad source leaves the frame untouched.
    check_rect({source.x, source.y, r.w, r.h});
    // The copied picture must not carry the drawn cursor along.
    hide_cursor_over({source.x, source.y, r.w, r.h});
    prepare_rect(r);
    current_frame().copy_rect(r, source);
    outline(r);
}

void decoder::on_desktop_size(const Size& size) {
    // An unchanged size keeps the present layout, even one with several monitors, rather than
    // reducing it to one.
    if (size == framebuffer_size_)
        TARQ_LOG(decoder_log, "sizes same - ignoring");
    else
        apply_layout(one_monitor(size.w, size.h));
}

void decoder::on_cursor_pos(const Rect& r) {
    if (debug_on(debug_decoder)) TARQ_LOG(decoder_log, "Reading cursorPos: %1%.%2%", r.x, r.y);
}

void decoder::on_pixel_format(const PixelFormat& pf) {
    // Set even if the format is the same, as it records that the server sent one at all.
    server_sent_format_ = true;
    if (!(pf == server_format_)) {
        server_format_ = pf;
        coders_.format = pf;
        TARQ_LOG(decoder_log, "pixel format change received:");
        TARQ_LOG(decoder_log, "        BPP         : %1%", pf.bpp);
        TARQ_LOG(decoder_log, "        Color Depth : %1%", pf.depth);
    } else {
        TARQ_LOG(decoder_log, "pixel format same");
    }
    rebuild_palette();
}

void decoder::on_update_options(const Rect& r) {
    // The rectangle carries options, not a place: x holds flag bits and h a driver number.
    const auto x = static_cast<uint32_t>(r.x);
    TARQ_LOG(decoder_log, "update options: %1%", to_hex_string(x));
    // Without a ZRLE stream yet there is nothing to reset.
    if ((x & update_encoders_reset) && coders_.zrle_stream) coders_.zrle_stream.reset();
    if (x & update_options_black_screen) {
        // Any bit of the mask means the message speaks about the black screen; the exact off value
        // means it ended, and other values that it is on.
        black_screen_ = (x & update_options_black_screen) != update_options_black_screen_off;
        TARQ_LOG(decoder_log, "black screen: %1%", black_screen_);
        owner().black_screen(black_screen_);
    }
    if (x & update_driver_changed) {
        TARQ_LOG(decoder_log, "new driver: %1%", r.h);
        // Numbers from 1 to 8 reach the owner; 0 or 9 is logged and goes no further.
        if (r.h >= 1 && r.h <= max_desktop_driver) owner().desktop_driver(r.h);
    }
    if (x & update_options_zip_clipboard) {
        TARQ_LOG(decoder_log, "zip clipboard enabled");
        // Nothing in this method switches it off again, so a later message without the bit leaves
        // it on.
        zip_clipboard_ = true;
    }
}

void decoder::on_focus_rect(const Rect& r) {
    if (debug_on(debug_decoder))
        TARQ_LOG(decoder_log, "focus rect changed: [%1%,%2%] by [%3%,%4%]", r.x, r.y, r.w, r.h);
    // A 1 by 1 rectangle at x 0 is the pause signal, whatever its y, and leaves server_focus_ as
    // it was. Any other rectangle resumes a paused stream.
    if (r.x == 0 && r.w == 1 && r.h == 1) {
        paused_ = true;
        TARQ_LOG(decoder_log, "pausing stream");
    } else {
        if (paused_) {
            paused_ = false;
            TARQ_LOG(decoder_log, "resuming stream");
        }
        // A zero x, width and height mean no focus, stored with size -1 so that it cannot be
        // mistaken for a real rectangle.
        server_focus_ = (r.x == 0 && r.w == 0 && r.h == 0) ? Rect{0, 0, -1, -1} : r;
    }
    report_focus();
}

void decoder::on_unicode_keys(const Rect& r) {
    // Here x, y and w are three separate flag words: bit 0 of x for Unicode keys, bit 0 of y for
    // Unicode clipboard text, and w for keyboard flags.
    unicode_keys_supported_ = (r.x & 1) != 0;
    unicode_clipboard_ = (r.y & 1) != 0;
    TARQ_LOG(decoder_log, "unicode keys: %1%", unicode_keys_supported_.load());
    TARQ_LOG(decoder_log, "unicode clipboard: %1%", unicode_clipboard_);
    TARQ_LOG(decoder_log, "encoder keyboard flags: %1%", to_hex_string(static_cast<uint32_t>(r.w)));
    if (r.w & 1) TARQ_LOG(decoder_log, " ... altgr fix");
    if (r.w & 2) TARQ_LOG(decoder_log, " ... asian keyboards");
    tarq_abi::ref<input_event_ifc> proxy =
        flags::forward_flags.enabled() ? ensure_input_proxy() : input_proxy_;
    // Without forward_flags only an existing proxy is used, so it may be null. Zero flags are not
    // passed on.
    if (r.w != 0 && proxy) proxy->keyboard_flags(r.w);
    report_unicode_state();
}

void decoder::on_region_streams(monitor_layout& layout) {
    // The owner is told even when the layout turns out to be the same.
    owner().region_streams();
    const bool same =
        std::equal(layout.monitors.begin(), layout.monitors.end(), monitors_.monitors.begin(),
                   monitors_.monitors.end(), [](const monitor_record& a, const monitor_record& b) {
                       const Rect ra = a.rect, rb = b.rect;
                       // Selection is compared as yes or no, so 1 and 2 count as equal. Lists of
                       // different length never match, and a change of names alone is ignored.
                       return (a.selected != 0) == (b.selected != 0) && ra == rb;
                   });
    if (same) {
        TARQ_LOG(decoder_log, "regions same - ignoring");
        return;
    }
    for (const auto& m : layout.monitors) {
        const Rect r = m.rect;
        TARQ_LOG(decoder_log, "%5% = %1%,%2%,%3%,%4%", r.x, r.y, r.w, r.h,
                 static_cast<uint32_t>(m.selected));
    }
    apply_layout(std::move(layout));
}

void decoder::on_keyboard_state(const std::map<uint32_t, bool>& keys) {
    owner().keyboard_state(keys);
}

// The list is only logged; no decoder state depends on it here.
void decoder::on_accepted_encodings(const std::vector<int32_t>& list) {
    TARQ_LOG(decoder_log, "streamer encodings:");
    for (int32_t e : list)
        TARQ_LOG(decoder_log, "   %1%", encoding_name(e));
}

} // namespace vask
