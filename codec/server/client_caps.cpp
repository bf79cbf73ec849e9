/*
 * Turns a viewer's encoding list into a set of numbers and flags looked up in that set. It starts
 * from a fresh record, so whatever the list omits is off. The order of the list affects only
 * preferred_encoding, and duplicates change nothing.
 */
#include "codec/server/client_caps.h"

#include "codec/common/encodings.h"

namespace vask {

client_caps client_caps::from_encodings(const std::vector<int32_t>& list) {
    client_caps caps;
    for (int32_t e : list) {
        caps.encodings.insert(e);
        // The value 0 doubles as "not chosen yet", so the first match stays: a list with JPEG
        // before ZRLE gives JPEG.
        if (caps.preferred_encoding == 0 && (e == enc_zrle || e == enc_jpeg))
            caps.preferred_encoding = e;
    }
    auto has = [&](int32_t e) { return caps.encodings.count(e) != 0; };
    caps.accepts_copy_rect = has(enc_copy_rect);
    caps.accepts_cursor = has(enc_cursor);
    caps.accepts_cursor_pos = has(enc_cursor_pos);
    caps.accepts_pixel_format = has(enc_pixel_format);
    caps.accepts_focus = has(enc_focus_rect);
    caps.accepts_options = has(enc_update_options);
    caps.accepts_back_buffer = has(enc_back_buffer);
    caps.accepts_unicode_keys = has(enc_unicode_keys);
    caps.accepts_unicode_clipboard = has(enc_unicode_clipboard);
    caps.accepts_zip_clipboard = has(enc_zip_clipboard);
    caps.accepts_region_streams = has(enc_region_streams);
    caps.accepts_keyboard_state = has(enc_keyboard_state);
    caps.accepts_zrle = has(enc_zrle) || has(enc_jpeg);
    caps.accepts_desktop_size = has(enc_desktop_size);
    caps.accepts_extended_desktop_size = has(enc_extended_desktop_size);
    return caps;
}

} // namespace vask
