/*
 * Turns the fields of each message into bytes in wire order and back. Readers touch the caller's
 * variables only after the last byte of their unit has arrived and passed its checks, so a retry
 * after vask::incomplete starts from the old values; keep that when adding a field. The stream's
 * compact flag is shared state: the update header and the colour map set it, and the point,
 * rectangle and ServerInit functions use whatever it holds. Pixel formats and strings have one
 * reader and one writer each, which the larger messages reuse.
 */
#include "codec/common/messages.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "codec/common/encodings.h"
#include "codec/common/flags.h"
#include "foundation/base/exception.h"

namespace vask {

namespace {

// "RFB 003.009\n": 4 + 3 + 1 + 3 + 1 bytes.
constexpr std::size_t version_length = 12;
constexpr std::size_t pixel_format_padding = 3;
constexpr std::size_t set_pixel_format_padding = 3;
constexpr std::size_t cut_text_padding = 2;
constexpr uint8_t type_server_cut_text = 3;
constexpr uint8_t type_client_cut_text = 6;
// The length field counts its own two bytes, so this is also the smallest legal length.
constexpr uint32_t drag_drop_header = 2;

// Without the test a plain cast would send -1 as 65535, the far edge of the screen instead of the
// near one.
uint16_t clamp_to_u16(int32_t v) {
    return static_cast<uint16_t>(v < 0 ? 0 : v);
}

} // namespace

// ---- handshake ----------------------------------------------------------------

void write_version(stream_out& out, int32_t major, int32_t minor) {
    // -1 is what read_version reports for text it could not parse. It prints as "-01", still three
    // characters, so the length check below would let it through.
    if (flags::fix_rfb_init.enabled() && (major == -1 || minor == -1))
        throw tarq::exception("internal error");
    // Room for the longest output: two int32_t of up to 11 characters, 6 fixed characters and the
    // terminator make 29.
    char text[32];
    const int n = std::snprintf(text, sizeof text, "RFB %03d.%03d\n", major, minor);
    if (n != static_cast<int>(version_length)) throw tarq::exception("internal error");
    out.write_bytes(text, version_length);
}

void read_version(stream_in& in, int32_t& major, int32_t& minor) {
    // One byte more than is read, so the text stays zero-terminated for sscanf.
    char text[version_length + 1] = {};
    in.read_bytes(text, version_length);
    // Set only after the 12 bytes were read; the early returns below leave this as the "not
    // parsed" answer.
    major = minor = -1;
    // sscanf cannot make this check: the line feed in its pattern matches any run of white space,
    // even none, and does not count towards the result of 2.
    if (flags::fix_rfb_init.enabled() && text[version_length - 1] != '\n') return;
    int a = 0, b = 0;
    if (std::sscanf(text, "RFB %03d.%03d\n", &a, &b) != 2) return;
    major = a;
    minor = b;
}

void write_security_types(stream_out& out, const std::vector<uint8_t>& types) {
    // The count is a single byte, so a longer list is cut to its first 255 types.
    const std::size_t n = std::min<std::size_t>(types.size(), 0xFF);
    out.write_u8(static_cast<uint8_t>(n));
    out.write_bytes(types.data(), n);
}

void read_security_types(stream_in& in, std::vector<uint8_t>& types) {
    const uint8_t n = in.read_u8();
    // At most 255 bytes, so allocating before the data has arrived is cheap. A count of 0 gives an
    // empty list.
    std::vector<uint8_t> read(n);
    in.read_bytes(read.data(), n);
    types.swap(read);
}

void write_security_result(stream_out& out, uint32_t result, std::string_view reason) {
    out.write_u32(result);
    if (result != 0) write_string(out, reason);
}

void write_server_init(stream_out& out, const server_init& init) {
    out.write_compact_u16(init.width);
    out.write_compact_u16(init.height);
    write_pixel_format(out, init.format);
    write_string(out, init.name);
}

void read_server_init(stream_in& in, server_init& init) {
    // Width and height are compact or plain depending on the stream's flag, which is not set here;
    // both ends must have it in the same state before this runs.
    server_init read;
    read.width = in.read_compact_u16();
    read.height = in.read_compact_u16();
    read_pixel_format(in, read.format);
    read_string(in, read.name);
    init = std::move(read);
}

// ---- shared pieces ------------------------------------------------------------

void write_pixel_format(stream_out& out, const PixelFormat& pf) {
    // Four single bytes, three 16-bit maxima, three shifts and the padding: 4 + 6 + 3 + 3 = 16.
    // Half and mask are not sent, since the reader can derive them.
    out.write_u8(static_cast<uint8_t>(pf.bpp));
    out.write_u8(static_cast<uint8_t>(pf.depth));
    out.write_u8(pf.big_endian ? 1 : 0);
    out.write_u8(pf.true_colour ? 1 : 0);
    out.write_u16(static_cast<uint16_t>(pf.red.max));
    out.write_u16(static_cast<uint16_t>(pf.green.max));
    out.write_u16(static_cast<uint16_t>(pf.blue.max));
    out.write_u8(static_cast<uint8_t>(pf.red.shift));
    out.write_u8(static_cast<uint8_t>(pf.green.shift));
    out.write_u8(static_cast<uint8_t>(pf.blue.shift));
    out.pad(pixel_format_padding);
}

void read_pixel_format(stream_in& in, PixelFormat& pf) {
    PixelFormat read;
    read.bpp = in.read_u8();
    read.depth = in.read_u8();
    read.big_endian = in.read_u8() != 0;
    read.true_colour = in.read_u8() != 0;
    read.red.max = in.read_u16();
    read.green.max = in.read_u16();
    read.blue.max = in.read_u16();
    read.red.shift = in.read_u8();
    read.green.shift = in.read_u8();
    read.blue.shift = in.read_u8();
    in.skip(pixel_format_padding);
    // Colour maps are served at 8 bits per pixel only.
    if (!pixel_format_valid(read) || (!read.true_colour && read.bpp != 8))
        throw tarq::exception("invalid pixel format");
    // The wire carries only maxima and shifts; without this call the masks would still be those of
    // the default format.
    read.set_channels();
    pf = read;
}

void write_string(stream_out& out, std::string_view text) {
    require_length(text.size(), UINT32_MAX, "string too long");
    out.write_u32(static_cast<uint32_t>(text.size()));
    out.write_bytes(text.data(), text.size());
}

void read_string(stream_in& in, std::string& text, std::size_t cap, const char* error_text) {
    const uint32_t n = in.read_u32();
    // The cap comes before the wait for data, so an oversized length fails at once instead of
    // keeping the connection waiting for up to 4 GiB.
    require_length(n, cap, error_text);
    // The whole text must be there before anything is allocated for it.
    if (n) in.check(n);
    std::string read(n, '\0');
    in.read_bytes(read.data(), n);
    text.swap(read);
}

void write_point(stream_out& out, int32_t x, int32_t y) {
    out.write_compact_u16(static_cast<uint32_t>(x));
    out.write_compact_u16(static_cast<uint32_t>(y));
}

void read_point(stream_in& in, Point& p) {
    const uint32_t x = in.read_compact_u16();
    const uint32_t y = in.read_compact_u16();
    p = {static_cast<int32_t>(x), static_cast<int32_t>(y)};
}

void read_rect(stream_in& in, Rect& r) {
    uint32_t v[4];
    for (uint32_t& x : v)
        x = in.read_compact_u16();
    r = {static_cast<int32_t>(v[0]), static_cast<int32_t>(v[1]), static_cast<int32_t>(v[2]),
         static_cast<int32_t>(v[3])};
}

void write_rect_header(stream_out& out, const Rect& r, int32_t encoding) {
    // Must make the same choice as read_rect_header, or the reader takes a signed position for an
    // unsigned one.
    if (signed_position(encoding)) {
        out.write_compact_s16(r.x);
        out.write_compact_s16(r.y);
    } else {
        out.write_compact_u16(static_cast<uint32_t>(r.x));
        out.write_compact_u16(static_cast<uint32_t>(r.y));
    }
    out.write_compact_u16(static_cast<uint32_t>(r.w));
    out.write_compact_u16(static_cast<uint32_t>(r.h));
    out.write_compact_u32(static_cast<uint32_t>(encoding));
}

void read_rect_header(stream_in& in, Rect& r, int32_t& encoding) {
    Rect raw;
    read_rect(in, raw);
    // Whether x and y are signed depends on the encoding, which follows them on the wire. They are
    // therefore read as raw unsigned values first and reinterpreted below once the encoding is
    // known.
    const int32_t enc = static_cast<int32_t>(in.read_compact_u32());
    if (signed_position(enc)) {
        // The compact and the plain form are decoded differently, so the stream's current flag
        // goes along with the raw value.
        raw.x = decode_compact_s16(in.compact(), static_cast<uint32_t>(raw.x));
        raw.y = decode_compact_s16(in.compact(), static_cast<uint32_t>(raw.y));
    }
    r = raw;
    encoding = enc;
}

// ---- client messages -----------------------------------------------------------

void write_set_pixel_format(stream_out& out, const PixelFormat& pf) {
    out.write_u8(msg_set_pixel_format);
    out.pad(set_pixel_format_padding);
    write_pixel_format(out, pf);
}

void read_set_pixel_format(stream_in& in, PixelFormat& pf) {
    in.skip(set_pixel_format_padding);
    read_pixel_format(in, pf);
}

void write_set_encodings(stream_out& out, const std::vector<int32_t>& list) {
    // The count field has 16 bits; entries past the limit are dropped from the end of the list.
    const std::size_t n = std::min<std::size_t>(list.size(), max_encodings);
    out.write_u8(msg_set_encodings);
    out.pad(1);
    out.write_u16(static_cast<uint16_t>(n));
    for (std::size_t i = 0; i < n; ++i)
        out.write_u32(static_cast<uint32_t>(list[i]));
}

void read_set_encodings(stream_in& in, std::vector<int32_t>& list) {
    in.skip(1);
    const uint16_t n = in.read_u16();
    // Waits for the whole list before allocating it, at most 65535 * 4 = 262140 bytes.
    if (n) in.check(std::size_t{n} * 4);
    std::vector<int32_t> read(n);
    for (int32_t& e : read)
        e = static_cast<int32_t>(in.read_u32());
    list.swap(read);
}

void write_update_request(stream_out& out, const update_request& q) {
    // Incremental with quality 5 and clip_off gives 0x01 | 0x14 | 0x80 = 0x95. Quality has three
    // bits, so only 0 to 7 survive the trip.
    const uint8_t flags = static_cast<uint8_t>(
        (q.incremental ? 0x01 : 0) | (q.full ? 0x02 : 0) | ((q.quality & 7) << 2) |
        (q.lossy_refresh ? 0x20 : 0) | (q.focus_off ? 0x40 : 0) | (q.clip_off ? 0x80 : 0));
    out.write_u8(msg_update_request);
    out.write_u8(flags);
    out.write_u16(static_cast<uint16_t>(q.rect.x));
    out.write_u16(static_cast<uint16_t>(q.rect.y));
    // The default width and height of -1 go out as 65535, and the reader returns them as 65535,
    // not -1.
    out.write_u16(static_cast<uint16_t>(q.rect.w));
    out.write_u16(static_cast<uint16_t>(q.rect.h));
}

void read_update_request(stream_in& in, update_request& q) {
    const uint8_t flags = in.read_u8();
    update_request read;
    read.rect.x = in.read_u16();
    read.rect.y = in.read_u16();
    read.rect.w = in.read_u16();
    read.rect.h = in.read_u16();
    read.incremental = flags & 0x01;
    read.full = (flags >> 1) & 1;
    // For 0x95 this is 0x25 & 7 = 5, the quality that was packed.
    read.quality = (flags >> 2) & 7;
    read.lossy_refresh = (flags >> 5) & 1;
    read.focus_off = (flags >> 6) & 1;
    read.clip_off = (flags >> 7) & 1;
    q = read;
}

void write_key_event(stream_out& out, const key_event& e) {
    out.write_u8(msg_key_event);
    out.write_u8(e.down);
    // The standard RFB KeyEvent has two padding bytes here, so an event of kind 0, a keysym, has
    // the standard layout.
    out.write_u16(e.kind);
    out.write_u32(e.key);
}

void read_key_event(stream_in& in, key_event& e) {
    key_event read;
    read.down = in.read_u8();
    read.kind = in.read_u16();
    read.key = in.read_u32();
    e = read;
}

void write_pointer_event(stream_out& out, const pointer_event& e) {
    out.write_u8(msg_pointer_event);
    out.write_u8(e.buttons);
    out.write_u16(clamp_to_u16(e.pos.x));
    out.write_u16(clamp_to_u16(e.pos.y));
}

void read_pointer_event(stream_in& in, pointer_event& e) {
    pointer_event read;
    read.buttons = in.read_u8();
    read.pos.x = in.read_u16();
    read.pos.y = in.read_u16();
    e = read;
}

void write_cut_text(stream_out& out, std::string_view text, uint8_t flags, bool from_server) {
    out.write_u8(from_server ? type_server_cut_text : type_client_cut_text);
    // The flags take the first of the three padding bytes that standard RFB cut text has after its
    // type.
    out.write_u8(flags);
    out.pad(cut_text_padding);
    write_string(out, text);
}

void read_cut_text(stream_in& in, std::string& text, uint8_t& flags) {
    const uint8_t f = in.read_u8();
    in.skip(cut_text_padding);
    // Replaces text only once all of it has arrived, and nothing after it can throw, so text and
    // flags change together.
    read_string(in, text, max_cut_text_bytes, "cut text too long");
    flags = f;
}

// ---- server messages -----------------------------------------------------------

void write_update_header(stream_out& out, bool compact, uint32_t count) {
    out.write_u8(msg_framebuffer_update);
    out.write_u8(compact ? 1 : 0);
    // Has to come before the count, which is the first number written in the chosen form.
    out.set_compact(compact);
    out.write_compact_u16(count);
}

void read_update_header(stream_in& in, bool negotiated, bool& compact, uint32_t& count) {
    const bool c = message_compact(negotiated, in.read_u8());
    // Same order as in the writer: the flag decides how many bytes the count takes.
    in.set_compact(c);
    count = in.read_compact_u16();
    compact = c;
}

void write_color_map(stream_out& out, bool compact, const color_map_entries& map) {
    const uint32_t first = std::min(map.first, colour_map_size);
    // first is at most 256 by now, so the subtraction cannot wrap. For first 250 and count 10 this
    // leaves 6, entries 250 to 255; for first 300 it leaves 0.
    const uint32_t count = std::min(map.count, colour_map_size - first);
    out.write_u8(msg_colour_map);
    out.write_u8(compact ? 1 : 0);
    out.set_compact(compact);
    out.write_compact_u16(first);
    out.write_compact_u16(count);
    for (uint32_t i = first; i < first + count; ++i) {
        out.write_compact_u16(map.entries[i].r);
        out.write_compact_u16(map.entries[i].g);
        out.write_compact_u16(map.entries[i].b);
    }
}

void read_color_map(stream_in& in, bool negotiated, color_map_entries& map) {
    in.set_compact(message_compact(negotiated, in.read_u8()));
    const uint32_t first = in.read_compact_u16();
    const uint32_t count = in.read_compact_u16();
    // Staged, so that a retry after vask::incomplete starts from the old record.
    colour_rgb entries[colour_map_size];
    // Slots outside the sent range keep their old colours, since the whole array is copied back at
    // the end.
    std::copy(std::begin(map.entries), std::end(map.entries), entries);
    for (uint32_t i = 0; i < count; ++i) {
        colour_rgb c;
        c.r = static_cast<uint16_t>(in.read_compact_u16());
        c.g = static_cast<uint16_t>(in.read_compact_u16());
        c.b = static_cast<uint16_t>(in.read_compact_u16());
        // The 64-bit sum cannot wrap round to a low slot. With first 250 and count 10, the entries
        // for 256 to 259 are still read, so that the stream ends up at the next message, but not
        // stored.
        const uint64_t index = uint64_t{first} + i;
        if (index < colour_map_size) entries[index] = c;
    }
    std::copy(std::begin(entries), std::end(entries), map.entries);
    map.first = first;
    map.count = count;
}

void read_console_buffer(stream_in& in) {
    // The fields are fixed in size, 1 + 2 + 4 + 4 + 4 = 15 bytes, so no length has to be checked.
    in.skip(1);
    in.read_u16();
    in.read_u32();
    in.read_u32();
    in.read_u32();
}

void read_drag_drop(stream_in& in) {
    in.skip(2);
    // Read in a statement of its own: C++ does not fix the order in which the two operands of |
    // are evaluated, so two reads in one expression could swap the bytes.
    const uint32_t low = in.read_u8();
    const uint32_t length = low | (uint32_t{in.read_u8()} << 8);
    // Keeps the subtraction below from wrapping: a length of 1 would otherwise ask to skip
    // 4294967295 bytes. A length of 2 is valid and skips nothing.
    if (length < drag_drop_header) throw tarq::exception("invalid drag&drop length");
    in.skip(length - drag_drop_header);
}

} // namespace vask
