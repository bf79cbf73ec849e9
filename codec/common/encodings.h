// Encodings and pseudo-encodings of the vask protocol (signed 32-bit numbers
// on the wire) and the list a viewer announces.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vask {

enum encoding : int32_t {
    enc_raw = 0,
    enc_copy_rect = 1,
    enc_hextile = 5,
    enc_zrle = 16,
    enc_jpeg = 19,
    enc_back_buffer = 123,
    enc_x_cursor = -240,
    enc_cursor = -239,
    enc_cursor_pos = -238,
    enc_desktop_size = -223,
    enc_extended_desktop_size = -308, // the standard viewers' form of DesktopSize
    enc_focus_rect = -207,
    enc_unicode_keys_old = -191,
    enc_pixel_format = -175,
    enc_unicode_keys = -159,
    enc_update_options = -143,
    enc_unicode_clipboard = -142,
    enc_accept_encodings = -140,
    enc_zip_clipboard = -139,
    enc_region_streams = -138,
    enc_keyboard_state = -137,
};

// The name the codec prints; an unnamed number as the hexadecimal digits of
// its 32-bit value (-137 gives "ffffff77").
std::string encoding_name(int32_t encoding);

// Appends the viewer's SetEncodings list: the pseudo-encodings, CopyRect,
// then `preferred` (when not 0) and JPEG and ZRLE once each after it.
void build_client_encodings(std::vector<int32_t>& list, int32_t preferred);

// Rectangles of these pseudo-encodings carry signed x and y.
bool signed_position(int32_t encoding);

} // namespace vask
