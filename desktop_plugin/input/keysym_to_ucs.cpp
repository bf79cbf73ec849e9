/*
 * Turns a keysym into the code point it types by testing plain number ranges first and asking the
 * injector's keysym table last.
 */
#include "desktop_plugin/input/keysym_to_ucs.h"

#include "linux/unicode_keysym_table.h"

namespace vask_impl {

namespace {

constexpr uint32_t unicode_keysym_tag = 0x01000000;
constexpr uint32_t max_code_point = 0x10FFFF;
// The currency block's Euro keysym carries its own code point.
constexpr uint32_t euro_sign_keysym = 0x20AC;

} // namespace

uint32_t keysym_to_ucs(uint32_t keysym) {
    if ((keysym >= 0x20 && keysym <= 0x7E) || (keysym >= 0xA0 && keysym <= 0xFF)) return keysym;
    if ((keysym & 0xFF000000) == unicode_keysym_tag) {
        const uint32_t ucs = keysym & 0x00FFFFFF;
        // 0x010020AC gives 0x20AC, while 0x01110000 lies past the last code point and gives
        // no_ucs.
        return ucs <= max_code_point ? ucs : no_ucs;
    }
    if (keysym == euro_sign_keysym) return keysym;
    const uint32_t ucs = vask_linux::ucs_of_keysym(keysym);
    // The table's 0 means no entry.
    return ucs ? ucs : no_ucs;
}

} // namespace vask_impl
