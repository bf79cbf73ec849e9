// The keysym definitions of X11/keysymdef.h as an oracle: keysym -> the code
// point of its "U+XXXX" comment. keysymdef.h marks approximate ones as
// "(U+XXXX"; with_approximate adds them where no exact one is given.
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <regex>
#include <string>

namespace vask_linux_test {

inline std::map<uint32_t, uint32_t> keysymdef_code_points(bool with_approximate = true) {
    std::map<uint32_t, uint32_t> exact, approximate;
    std::ifstream in(VASK_KEYSYMDEF_H);
    const std::regex line(R"(#define XK_\w+\s+0x([0-9a-fA-F]+)\s*/\*(\(?)\s*U\+([0-9A-Fa-f]+))");
    std::smatch m;
    for (std::string text; std::getline(in, text);) {
        if (!std::regex_search(text, m, line)) continue;
        auto& into = m[2].length() ? approximate : exact;
        into.emplace(std::stoul(m[1], nullptr, 16), std::stoul(m[3], nullptr, 16));
    }
    if (with_approximate)
        for (const auto& [k, u] : approximate)
            exact.emplace(k, u);
    return exact;
}

} // namespace vask_linux_test
