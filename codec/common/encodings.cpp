/*
 * Maps encoding numbers to printable names, builds the ordered list of encodings a viewer
 * announces, and tells which pseudo-encodings carry signed coordinates. The functions share no
 * mutable state, but the list depends on a feature flag.
 */
#include "codec/common/encodings.h"

#include "codec/common/flags.h"
#include "codec/common/text.h"

namespace vask {

namespace {

struct named_encoding {
    int32_t number;
    const char* name;
};

// Numbers without an entry, such as enc_region_streams, print in hexadecimal.
constexpr named_encoding names[] = {
    {enc_raw, "Raw"},
    {enc_copy_rect, "CopyRect"},
    {enc_hextile, "Hextile"},
    {enc_zrle, "ZRLE"},
    {enc_jpeg, "JPG"},
    {enc_back_buffer, "BackBuffer"},
    {enc_x_cursor, "XCursor"},
    {enc_cursor, "Cursor"},
    {enc_cursor_pos, "CursorPos"},
    {enc_desktop_size, "DesktopSize"},
    {enc_extended_desktop_size, "ExtendedDesktopSize"},
    {enc_focus_rect, "FocusRect"},
    {enc_pixel_format, "PixelFormat"},
    {enc_unicode_keys, "UnicodeKeys"},
    {enc_update_options, "UpdateOptions"},
    {enc_unicode_clipboard, "UnicodeClipboard"},
    {enc_accept_encodings, "AcceptEncodings"},
    {enc_zip_clipboard, "ZipClipboard"},
};

} // namespace

std::string encoding_name(int32_t encoding) {
    for (const named_encoding& n : names)
        if (n.number == encoding) return n.name;
    return to_hex_string(static_cast<uint32_t>(encoding));
}

void build_client_encodings(std::vector<int32_t>& list, int32_t preferred) {
    // Entries the caller already put in the list stay ahead of these and are not checked for
    // duplicates.
    list.insert(list.end(),
                {enc_cursor, enc_desktop_size, enc_focus_rect, enc_pixel_format, enc_update_options,
                 enc_unicode_clipboard, enc_zip_clipboard, enc_region_streams});
    if (flags::read_keyboard_state_flag.enabled()) list.push_back(enc_keyboard_state);
    list.insert(list.end(),
                {enc_accept_encodings, enc_back_buffer, enc_unicode_keys, enc_copy_rect});
    // The tests below keep JPEG and ZRLE from being added again when preferred: 16 ends the list
    // with 16, 19, and 0 ends it with 19, 16. enc_raw is 0 as well, so preferring it adds nothing.
    if (preferred != 0) list.push_back(preferred);
    if (preferred != enc_jpeg) list.push_back(enc_jpeg);
    if (preferred != enc_zrle) list.push_back(enc_zrle);
}

bool signed_position(int32_t encoding) {
    return encoding == enc_cursor || encoding == enc_cursor_pos || encoding == enc_focus_rect;
}

} // namespace vask
