// vask::client_caps: what a viewer accepts, as its last SetEncodings listed
// it. Each message replaces the whole record.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

namespace vask {

struct client_caps {
    bool accepts_cursor_pos = false, accepts_cursor = false, accepts_focus = false;
    bool accepts_unicode_keys = false, accepts_unicode_clipboard = false,
         accepts_zip_clipboard = false;
    bool accepts_pixel_format = false, accepts_options = false, accepts_back_buffer = false;
    bool accepts_region_streams = false, accepts_keyboard_state = false, accepts_copy_rect = false;
    // ZRLE or JPEG; JPEG implies the ZRLE it falls back to.
    bool accepts_zrle = false, accepts_desktop_size = false, accepts_extended_desktop_size = false;
    // The first of ZRLE and JPEG in the list; 0: neither.
    int32_t preferred_encoding = 0;
    std::set<int32_t> encodings;

    static client_caps from_encodings(const std::vector<int32_t>& list);
};

} // namespace vask
