/*
 * Server bytes become handler calls here: read_message dispatches on a type byte and read_rect on
 * the encoding in a rectangle header, with private readers for the payloads that take several
 * steps. The two share compact_, which an update's header sets and read_rect copies into the
 * stream for each rectangle. Both set the stream's flag on entry, so an attempt that threw midway
 * does not change how the next one reads its numbers. Apart from image and cursor payloads, which
 * the handler reads itself, payload fields are gathered in locals and handed over once complete.
 */
#include "codec/client/server_msg_reader.h"

#include <memory>

#include "codec/client/server_msg_handler.h"
#include "codec/common/debug.h"
#include "codec/common/encodings.h"
#include "codec/common/flags.h"
#include "codec/common/messages.h"
#include "codec/common/monitor_layout.h"
#include "codec/common/wire_limits.h"
#include "foundation/base/exception.h"
#include "foundation/io/packet.h"
#include "foundation/log/log.h"

namespace vask {

namespace {

constexpr tarq::log_ctx decoder_log("vask_decoder");

// Packets inside region-stream and keyboard-state rectangles.
constexpr uint64_t max_rect_packet_bytes = uint64_t{1} << 20;
constexpr int32_t max_monitors = 64;

// The n bytes that follow a u32c length, as a packet; waits until all are there.
netbuf read_packet(stream_in& in) {
    // The whole payload leaves the stream before any of it is parsed, so bytes that a caller
    // leaves unread in the packet do not shift the start of the next rectangle.
    const uint32_t n = in.read_compact_u32();
    require_length(n, max_rect_packet_bytes, "invalid packet length");
    // This has to come before the copy, which takes n bytes straight from the stream's buffer. A
    // length of 0 gives an empty packet.
    in.check(n);
    netbuf packet;
    packet.append_bytes(in.position(), n);
    in.skip(n);
    return packet;
}

// Pops an element count and admits 0 to cap inclusive, so that the caller can size a container or
// bound a loop with it: a cap of 64 accepts 64 and refuses 65 and -1.
int32_t pop_count(netbuf& packet, int32_t cap, const char* error_text) {
    int32_t n = 0;
    netbuf_packet::pop_int32(packet, n);
    if (n < 0 || n > cap) throw tarq::exception(error_text);
    return n;
}

} // namespace

void server_msg_reader::read_message(stream_in& in) {
    in.set_compact(false);
    const uint8_t type = in.read_u8();
    switch (type) {
    case msg_framebuffer_update: {
        bool compact = false;
        uint32_t count = 0;
        read_update_header(in, negotiated_, compact, count);
        // Unsigned: a count of 0x8000 or more is a count, not a negative number.
        if (count > max_rects_per_update) throw tarq::exception("invalid rectangle count");
        // Stored only once the header is complete and its count accepted; a throw above leaves the
        // earlier value in place.
        compact_ = compact;
        // With no rectangle to follow, no read_rect call would clear a flag that the header turned
        // on.
        if (count == 0) in.set_compact(false);
        return handler_.on_update_begin(count);
    }
    case msg_colour_map: {
        auto map = std::make_unique<color_map_entries>();
        read_color_map(in, negotiated_, *map);
        in.set_compact(false);
        return handler_.on_colour_map(*map);
    }
    case msg_bell:
        return handler_.on_bell();
    case msg_server_cut_text: {
        std::string text;
        uint8_t flags = 0;
        read_cut_text(in, text, flags);
        return handler_.on_server_cut_text(text, flags);
    }
    case msg_drag_drop:
        read_drag_drop(in);
        return handler_.on_drag_drop();
    case msg_console_buffer:
    case msg_console_buffer_2:
        read_console_buffer(in);
        return handler_.on_console_buffer();
    // Only the type byte has been read and it tells no length, so a message of unknown type cannot
    // be stepped over.
    default:
        TARQ_LOG(decoder_log, "unknown message %1%", static_cast<uint32_t>(type));
        throw tarq::exception("unknown message");
    }
}

void server_msg_reader::read_rect(stream_in& in) {
    in.set_compact(compact_);
    Rect r;
    int32_t encoding = 0;
    read_rect_header(in, r, encoding);
    // The handler hears of the rectangle before its payload is read, so one that is read again
    // after vask::incomplete is also announced again.
    handler_.on_rect_begin(r, encoding);
    switch (encoding) {
    // The handler must consume exactly the payload: the next rectangle header is read from
    // wherever it leaves the stream.
    case enc_raw:
    case enc_hextile:
    case enc_zrle:
    case enc_jpeg:
        handler_.on_image_rect(r, encoding, in);
        break;
    case enc_copy_rect: {
        Point source;
        read_point(in, source);
        handler_.on_copy_rect(r, source);
        break;
    }
    case enc_back_buffer:
        read_back_buffer(in, r);
        break;
    // There is no payload here: the header's width and height are the size itself. The update
    // options, focus, Unicode key and cursor position cases likewise read nothing past the header.
    case enc_desktop_size:
        handler_.on_desktop_size({r.w, r.h});
        break;
    case enc_update_options:
        handler_.on_update_options(r);
        break;
    case enc_pixel_format: {
        PixelFormat pf;
        read_pixel_format(in, pf); // refuses formats that palettes and shifts cannot be built from
        handler_.on_pixel_format(pf);
        break;
    }
    case enc_focus_rect:
        handler_.on_focus_rect(r);
        break;
    case enc_unicode_keys_old:
    case enc_unicode_keys:
        handler_.on_unicode_keys(r);
        break;
    case enc_region_streams:
        read_region_streams(in);
        break;
    case enc_keyboard_state:
        read_keyboard_state(in);
        break;
    case enc_accept_encodings:
        read_accepted_encodings(in);
        break;
    case enc_cursor:
        handler_.on_cursor(r, in);
        break;
    case enc_cursor_pos:
        handler_.on_cursor_pos(r);
        break;
    default:
        throw tarq::exception("unsupported encoding type");
    }
    // Rectangles set the flag again; the messages after the update read without it.
    in.set_compact(false);
    handler_.on_rect_end(r, encoding);
}

void server_msg_reader::read_back_buffer(stream_in& in, const Rect& r) {
    // The header's fields are reused: x and y are frame indices and w is the number of items that
    // follow, so r is not an area to draw.
    for (int32_t index : {r.x, r.y}) {
        if (index != 0 && index != 1) {
            TARQ_LOG(decoder_log, "unsupported backbuffer idx: %1%", index);
            throw tarq::exception("unsupported backbuffer idx");
        }
    }
    // The count sizes the item list: at most what a u16 field can carry.
    if (r.w < 0 || static_cast<uint32_t>(r.w) > max_back_buffer_items)
        throw tarq::exception("invalid update sizes");
    // All items are read before anything is drawn, so a retry starts clean.
    std::vector<Rect> items(static_cast<std::size_t>(r.w));
    // The qualified name selects the free function that reads one plain rectangle; unqualified,
    // the member read_rect would hide it.
    for (auto& item : items)
        vask::read_rect(in, item);
    handler_.on_back_buffer(r, items);
}

void server_msg_reader::read_region_streams(stream_in& in) {
    if (debug_on(debug_decoder)) TARQ_LOG(decoder_log, "reading region streams");
    netbuf packet = read_packet(in);
    monitor_layout layout;
    const int32_t n = pop_count(packet, max_monitors, "invalid monitor count");
    // Records are packed: each is read into a local and copied, never built in place.
    for (int32_t i = 0; i < n; ++i) {
        monitor_record m;
        read_monitor_record(packet, m);
        layout.monitors.push_back(m);
    }
    // The names are an optional tail, read only when the flag is on and bytes remain. They carry
    // their own count, which is not compared with n, so names and monitors may differ in length.
    if (flags::resolution_v4.enabled() && !packet.empty()) {
        const int32_t names = pop_count(packet, max_monitors, "invalid monitor count");
        layout.names.resize(static_cast<std::size_t>(names));
        for (auto& name : layout.names)
            netbuf_packet::pop_string(packet, name);
    }
    handler_.on_region_streams(layout);
}

void server_msg_reader::read_keyboard_state(stream_in& in) {
    if (!flags::read_keyboard_state_flag.enabled())
        throw tarq::exception("invalid update type - keyboard state");
    if (debug_on(debug_decoder)) TARQ_LOG(decoder_log, "reading keyboard_state");
    netbuf packet = read_packet(in);
    // An entry takes at least 2 bytes of the packet (a count byte per value).
    const int32_t n =
        pop_count(packet, static_cast<int32_t>(packet.size() / 2), "invalid keyboard state");
    std::map<uint32_t, bool> keys;
    for (int32_t i = 0; i < n; ++i) {
        bool pressed = false;
        uint32_t key = 0;
        netbuf_packet::pop_bool(packet, pressed);
        netbuf_packet::pop_uint32(packet, key);
        // emplace keeps the first entry of a key: if the packet lists a key twice, the later state
        // is ignored.
        keys.emplace(key, pressed);
    }
    handler_.on_keyboard_state(keys);
}

void server_msg_reader::read_accepted_encodings(stream_in& in) {
    // Only the width of the count depends on the flag; the entries go through read_compact_u32
    // either way. Their cast brings back negative encodings: 0xFFFFFFFF becomes -1.
    const uint32_t n = in.compact() ? in.read_compact_u32() : in.read_u16();
    require_length(n, max_encodings, "invalid encodings count");
    std::vector<int32_t> list;
    list.reserve(n);
    for (uint32_t i = 0; i < n; ++i)
        list.push_back(static_cast<int32_t>(in.read_compact_u32()));
    handler_.on_accepted_encodings(list);
}

} // namespace vask
