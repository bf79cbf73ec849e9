// Readers and writers of the vask wire messages (RFB 3.9 with compact
// numbers). They know bytes only; what a message means is for the encoder and
// the decoder. Readers of a message "after the type byte" expect the caller
// to have read that byte. Every reader throws vask::incomplete while the
// message is not all there, and tarq::exception for a message that breaks the
// protocol; nothing is allocated from a length before it has been bounded.
//
// Compact numbers: client messages never use them. Server messages use them
// only inside FramebufferUpdate and SetColourMapEntries, and there only when
// they were negotiated (version 3.9) and bit 0 of the message's padding byte
// is set; the readers of other messages clear the stream's compact flag.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "codec/common/key_kinds.h"
#include "codec/common/pixel_format.h"
#include "codec/common/rect.h"
#include "codec/common/stream/stream_in.h"
#include "codec/common/stream/stream_out.h"
#include "codec/common/wire_limits.h"

namespace vask {

// Message types, client to server.
enum client_message : uint8_t {
    msg_set_pixel_format = 0,
    msg_set_encodings = 2,
    msg_update_request = 3,
    msg_key_event = 4,
    msg_pointer_event = 5,
    msg_client_cut_text = 6,
};

// Message types, server to client.
enum server_message : uint8_t {
    msg_framebuffer_update = 0,
    msg_colour_map = 1,
    msg_bell = 2,
    msg_server_cut_text = 3,
    msg_drag_drop = 12,
    msg_console_buffer = 15,
    msg_console_buffer_2 = 16,
};

inline constexpr uint8_t security_none = 1;

// Bits of the UpdateOptions pseudo-rectangle's word.
enum update_option : uint32_t {
    update_encoders_reset = 0x2,           // the ZRLE stream starts anew
    update_options_black_screen = 0xC,     // both black-screen bits
    update_options_black_screen_off = 0x8, // off, or not available
    update_driver_changed = 0x10,          // the capture method changed
    update_options_zip_clipboard = 0x20,   // cut text may be zlib-compressed
};

// Whether a server message with this padding byte carries compact numbers.
inline bool message_compact(bool negotiated, uint8_t padding) {
    return negotiated && (padding & 1) != 0;
}
// Compact numbers are negotiated when the client answers version 3.9.
inline bool version_compact(int32_t major, int32_t minor) {
    return major == 3 && minor == 9;
}

// ---- handshake ----------------------------------------------------------------

// "RFB %03d.%03d\n"; throws "internal error" when that is not 12 bytes (and,
// with the rfb-init flag on, for a value of -1).
void write_version(stream_out& out, int32_t major, int32_t minor);
// Both -1 when the 12 bytes do not parse (with the rfb-init flag on, also
// when the twelfth is not a line feed).
void read_version(stream_in& in, int32_t& major, int32_t& minor);

void write_security_types(stream_out& out, const std::vector<uint8_t>& types);
void read_security_types(stream_in& in, std::vector<uint8_t>& types);
// u32 result; a failure (non-zero) is followed by its reason as a String.
void write_security_result(stream_out& out, uint32_t result, std::string_view reason = {});

struct server_init {
    uint32_t width = 0;
    uint32_t height = 0;
    PixelFormat format;
    std::string name;
};
// w u16c, h u16c, PixelFormat, name String.
void write_server_init(stream_out& out, const server_init& init);
void read_server_init(stream_in& in, server_init& init);

// ---- shared pieces ------------------------------------------------------------

// The 16-byte wire form.
void write_pixel_format(stream_out& out, const PixelFormat& pf);
// Throws "invalid pixel format" unless pixel_format_valid, and for a
// colour-map format of other than 8 bits per pixel.
void read_pixel_format(stream_in& in, PixelFormat& pf);

// u32 length (never compact) and the bytes.
void write_string(stream_out& out, std::string_view text);
// Throws error_text when the length is above cap.
void read_string(stream_in& in, std::string& text, std::size_t cap = max_string_bytes,
                 const char* error_text = "string too long");

// Two u16c values: a point or a size.
void write_point(stream_out& out, int32_t x, int32_t y);
void read_point(stream_in& in, Point& p);
void read_rect(stream_in& in, Rect& r);

// x, y, w, h u16c (s16c for x and y of Cursor, CursorPos and FocusRect), then
// the encoding u32c.
void write_rect_header(stream_out& out, const Rect& r, int32_t encoding);
void read_rect_header(stream_in& in, Rect& r, int32_t& encoding);

// ---- client messages -----------------------------------------------------------

void write_set_pixel_format(stream_out& out, const PixelFormat& pf);
void read_set_pixel_format(stream_in& in, PixelFormat& pf);

// At most 65,535 entries are written.
void write_set_encodings(stream_out& out, const std::vector<int32_t>& list);
void read_set_encodings(stream_in& in, std::vector<int32_t>& list);

struct update_request {
    uint8_t clip_off = 0;      // bit 7
    uint8_t focus_off = 0;     // bit 6
    uint8_t incremental = 0;   // bit 0
    uint8_t full = 0;          // bit 1
    uint8_t lossy_refresh = 0; // bit 5
    uint8_t quality = 0;       // bits 2-4
    Rect rect{0, 0, -1, -1};
};
void write_update_request(stream_out& out, const update_request& request);
void read_update_request(stream_in& in, update_request& request);

struct key_event {
    uint8_t down = 0;
    uint16_t kind = key_kind_keysym; // or key_kind_unicode
    uint32_t key = 0;
};
void write_key_event(stream_out& out, const key_event& event);
void read_key_event(stream_in& in, key_event& event);

struct pointer_event {
    uint8_t buttons = 0;
    Point pos;
};
// A negative coordinate is sent as 0.
void write_pointer_event(stream_out& out, const pointer_event& event);
void read_pointer_event(stream_in& in, pointer_event& event);

// Cut-text flags: bit 0, the text is zlib-compressed.
inline constexpr uint8_t cut_text_zipped = 1;
// ServerCutText (from_server) or ClientCutText: u8 flags, 2 padding bytes, String.
void write_cut_text(stream_out& out, std::string_view text, uint8_t flags, bool from_server);
// Throws "cut text too long" above max_cut_text_bytes.
void read_cut_text(stream_in& in, std::string& text, uint8_t& flags);

// ---- server messages -----------------------------------------------------------

// FramebufferUpdate header: type, padding = the compact flag, count u16c;
// sets the stream's compact flag for the rest of the message.
void write_update_header(stream_out& out, bool compact, uint32_t count);
// After the type byte. Sets the stream's compact flag for the rest of the
// message (its rectangles included) and returns it.
void read_update_header(stream_in& in, bool negotiated, bool& compact, uint32_t& count);

struct colour_rgb {
    uint16_t r = 0;
    uint16_t g = 0;
    uint16_t b = 0;
};
inline constexpr uint32_t colour_map_size = 256;
struct color_map_entries {
    uint32_t slots[colour_map_size] = {};
    uint32_t first = 0;
    uint32_t count = 0;
    colour_rgb entries[colour_map_size];
};
// Entries [first, first + count) of the record, clipped to its 256 slots.
void write_color_map(stream_out& out, bool compact, const color_map_entries& map);
// After the type byte. Entry i lands at first + i; entries beyond the 256
// slots are read and dropped. Records first and count as sent.
void read_color_map(stream_in& in, bool negotiated, color_map_entries& map);

// Message 15 or 16 after the type byte: read and dropped.
void read_console_buffer(stream_in& in);
// Drag and drop after the type byte: 2 bytes, a little-endian length L
// counting itself, L - 2 bytes; L below 2 throws "invalid drag&drop length".
void read_drag_drop(stream_in& in);

} // namespace vask
