/*
 * Converts setting values between number and text through two tables in which a name's position is
 * its number, so reordering or inserting entries changes the mapping. Capture methods fall back
 * quietly to "" or 0, while keyboard modes throw.
 */
#include "codec/common/setting_names.h"

#include <iterator>

#include "foundation/base/exception.h"
#include "foundation/text/strings.h"

namespace vask {

namespace {

constexpr const char* capture_methods[] = {"auto",   "poll",      "hook",
                                           "driver", "injection", "duplication",
                                           "stream", "snapshot",  "magnification"};
constexpr const char* keyboard_modes[] = {"remote", "local", "auto"};

} // namespace

std::string capture_method_to_string(int32_t method) {
    return in_name_table(capture_methods, method) ? capture_methods[method] : "";
}

int32_t capture_method_from_string(const std::string& text) {
    const int n = tarq::parse_int(text);
    // A parse result of 0 does not tell "0" from a name, hence the separate test: "12" is out of
    // range and gives 0, while "hook" goes on to the table and gives 2.
    if (text == "0" || n != 0) return in_name_table(capture_methods, n) ? n : 0;
    const int32_t i = name_index(capture_methods, text);
    return i < 0 ? 0 : i;
}

int32_t keyboard_mode_from_string(const std::string& text) {
    const int32_t i = name_index(keyboard_modes, text);
    if (i < 0) tarq::raise_error_in("keyboard_mode_from_string");
    return i;
}

std::string keyboard_mode_to_string(int32_t mode) {
    if (!in_name_table(keyboard_modes, mode)) tarq::raise_error_in("keyboard_mode_to_string");
    return keyboard_modes[mode];
}

} // namespace vask
