// What the decoder makes of the server's messages once the handshake is
// done: server_msg_reader reads each message, and each rectangle of an
// update, and calls these with the fields it read. Image rectangles and the
// cursor are the exception: their payload is in the server's pixel format and
// is read by the handler from the stream it is given.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "codec/common/rect.h"

namespace vask {

struct PixelFormat;
struct color_map_entries;
struct monitor_layout;
class stream_in;

class server_msg_handler {
  public:
    // Messages.
    // A FramebufferUpdate header; count rectangles follow, read one by one
    // with server_msg_reader::read_rect.
    virtual void on_update_begin(uint32_t count) = 0;
    // Entries [map.first, map.first + map.count) as sent; map.count may run
    // past the 256 slots, whose excess entries were dropped.
    virtual void on_colour_map(const color_map_entries& map) = 0;
    virtual void on_bell() = 0;
    virtual void on_server_cut_text(std::string& text, uint8_t flags) = 0;
    virtual void on_drag_drop() = 0;
    virtual void on_console_buffer() = 0;

    // Rectangles: every one is framed by on_rect_begin and on_rect_end, which
    // a rectangle that is not all there (vask::incomplete) does not reach.
    virtual void on_rect_begin(const Rect& r, int32_t encoding) = 0;
    virtual void on_rect_end(const Rect& r, int32_t encoding) = 0;
    // Raw, ZRLE, JPEG and the refused Hextile: the payload follows in `in`.
    virtual void on_image_rect(const Rect& r, int32_t encoding, stream_in& in) = 0;
    virtual void on_copy_rect(const Rect& r, const Point& source) = 0;
    // x is the target frame, y the source frame (each 0 or 1); h = 0 ends the update.
    virtual void on_back_buffer(const Rect& r, const std::vector<Rect>& items) = 0;
    virtual void on_desktop_size(const Size& size) = 0;
    virtual void on_update_options(const Rect& r) = 0;
    virtual void on_pixel_format(const PixelFormat& pf) = 0;
    virtual void on_focus_rect(const Rect& r) = 0;
    virtual void on_unicode_keys(const Rect& r) = 0;
    virtual void on_region_streams(monitor_layout& layout) = 0;
    virtual void on_keyboard_state(const std::map<uint32_t, bool>& keys) = 0;
    virtual void on_accepted_encodings(const std::vector<int32_t>& list) = 0;
    // The cursor's pixels and mask follow in `in`.
    virtual void on_cursor(const Rect& r, stream_in& in) = 0;
    virtual void on_cursor_pos(const Rect& r) = 0;

  protected:
    ~server_msg_handler() = default;
};

} // namespace vask
