// vask::decoder: the remote cursor from the Cursor rectangle, and the
// software cursor drawn into frame 0 when the host frame cannot show one.
#include <algorithm>

#include "codec/client/decoder.h"
#include "codec/client/decoder_internal.h"
#include "codec/common/blit.h"
#include "codec/common/debug.h"
#include "codec/common/stream/stream_in.h"

namespace vask {

namespace {

// Decodes the peer's cursor picture into a masked image and lays it over frame 0 at the last
// pointer position. on_cursor takes any drawn cursor off, then replaces the stored image if the
// new one differs. cursor_render(true) saves the pixels it is about to cover, then blends;
// cursor_render(false) puts them back. Drawing on frame 0 has to be preceded by hide_cursor_over,
// or that restore would bring stale pixels back.
constexpr tarq::log_ctx cursor_log("cursor_render");
// While one of these buttons is held the host shows its own pointer.
constexpr uint32_t host_pointer_buttons = 0xA0;

} // namespace

void decoder::on_cursor(const Rect& r, stream_in& in) {
    if (debug_on(debug_decoder)) TARQ_LOG(decoder_log, "reading cursor: %1%.%2%", r.w, r.h);
    // cursor_render(true) returns early while a cursor is shown, so the old picture would stay in
    // the frame unless it came off here.
    cursor_render(false);
    // Bounded before anything is waited for or allocated: at most the frame's area.
    const uint64_t frame_area = static_cast<uint64_t>(std::max(framebuffer_size_.w, 0)) *
                                static_cast<uint64_t>(std::max(framebuffer_size_.h, 0));
    if (r.w < 0 || r.h < 0 || rect_area({0, 0, r.w, r.h}) > frame_area)
        throw tarq::exception("invalid cursor size");
    // Mask rows are padded to whole bytes: a width of 17 takes (17 + 7) / 8 = 3 bytes.
    const uint64_t row_mask = (static_cast<uint64_t>(r.w) + 7) / 8;
    const uint64_t pixel_bytes = rect_area({0, 0, r.w, r.h}) * (server_format_.bpp / 8);
    const uint64_t mask_bytes = row_mask * static_cast<uint64_t>(r.h);
    // Both parts must be buffered together, as the mask is inspected before the pixels ahead of it
    // are consumed.
    in.check(static_cast<std::size_t>(pixel_bytes + mask_bytes));
    const uint8_t* mask_start = in.position() + pixel_bytes;
    if (std::all_of(mask_start, mask_start + mask_bytes, [](uint8_t b) { return b == 0; })) {
        // An all-zero mask, or an empty rectangle, keeps the previous cursor; the bytes are still
        // consumed so that the next read starts in the right place.
        in.skip(static_cast<int64_t>(pixel_bytes + mask_bytes));
        return;
    }
    has_cursor_ = true;
    cursor_image incoming;
    incoming.dims = {r.w, r.h};
    incoming.hotspot = {r.x, r.y};
    incoming.pixels.assign(static_cast<std::size_t>(rect_area({0, 0, r.w, r.h})), 0);
    incoming.mask.resize(static_cast<std::size_t>(mask_bytes));
    decode_raw_rect(coders_, {0, 0, r.w, r.h}, in, incoming);
    in.read_bytes(incoming.mask.data(), incoming.mask.size());
    apply_cursor_mask(incoming.dims, reinterpret_cast<uint8_t*>(incoming.pixels.data()),
                      incoming.mask.data());
    if (!incoming.same_as(*cursor_)) {
        std::swap(*cursor_, incoming);
        if (frames_[0])
            frames_[0]->set_cursor({r.w, r.h}, cursor_->hotspot, cursor_->pixels.data());
        return;
    }
    if (!same_cursor_logged_ || debug_on(debug_decoder))
        TARQ_LOG(decoder_log, "bug check: %1%", "encoder bug: sending same mouse");
    same_cursor_logged_ = true;
    // end_update then presents nothing and asks again after a growing delay.
    if (rects_in_update_ == 1) only_same_cursor_ = true;
}

void decoder::hide_cursor_over(const Rect& r) {
    if (cursor_shown_ && rects_touch(r, cursor_drawn_)) cursor_render(false);
}

Rect decoder::cursor_rect() const {
    return {last_pointer_.x - cursor_->hotspot.x, last_pointer_.y - cursor_->hotspot.y,
            cursor_->dims.w, cursor_->dims.h};
}

void decoder::cursor_render(bool show) {
    tarq_abi::image_frame_ifc* frame = frames_[0].get();
    if (!frame) return;
    // With a host pointer button held, a show request falls through to the hide path below.
    if (show && !(buttons_ & host_pointer_buttons)) {
        if (cursor_shown_ || !has_cursor_ || !soft_cursor_needed_) return;
        const Rect whole = cursor_rect();
        Rect drawn = whole;
        if (!rect_clip(drawn, {0, 0, framebuffer_size_.w, framebuffer_size_.h}) ||
            rect_area(drawn) == 0)
            return;
        const auto stride = static_cast<std::ptrdiff_t>(drawn.w) * 4;
        cursor_saved_.assign(static_cast<std::size_t>(rect_area(drawn)), 0);
        frame->read_pixels(drawn, cursor_saved_.data(), static_cast<int32_t>(stride));
        std::vector<uint32_t> blended = cursor_saved_;
        // A cursor cut off at the left or top edge is drawn from its visible part.
        const std::size_t offset =
            static_cast<std::size_t>(drawn.y - whole.y) * cursor_->dims.w + (drawn.x - whole.x);
        // With a 32-wide cursor at (-3, -2), offset is 2 * 32 + 3 = 67; the source stride stays
        // the full cursor width though fewer columns are drawn.
        blend_over(reinterpret_cast<uint8_t*>(blended.data()), stride, {0, 0, drawn.w, drawn.h},
                   reinterpret_cast<const uint8_t*>(cursor_->pixels.data() + offset),
                   static_cast<std::ptrdiff_t>(cursor_->dims.w) * 4);
        frame->write_pixels(drawn, blended.data(), static_cast<int32_t>(stride));
        cursor_shown_ = true;
        cursor_drawn_ = drawn;
        if (debug_on(debug_decoder_cursor))
            TARQ_LOG(cursor_log, "show cursor %1%,%2%,%3%,%4%", drawn.x, drawn.y, drawn.w, drawn.h);
        return;
    }
    if (!cursor_shown_) return;
    if (debug_on(debug_decoder_cursor)) TARQ_LOG(cursor_log, "hide cursor");
    cursor_shown_ = false;
    // The recorded rectangle is used, not cursor_rect(), since the pointer or the image may have
    // changed after drawing.
    frame->write_pixels(cursor_drawn_, cursor_saved_.data(), cursor_drawn_.w * 4);
}

} // namespace vask
