/*
 * Turns range lists into closed number ranges and compares two lists pair by pair. ranges_match
 * runs both texts through parse_ranges, which cuts them at commas and dashes and passes each end
 * to the parser, parse_uint by default.
 */
#include "foundation/text/number_ranges.h"

#include <algorithm>
#include <sstream>

#include "foundation/text/strings.h"

namespace tarq {

uint64_t parse_uint(std::string_view text) {
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        uint64_t value = 0;
        for (char c : text.substr(2))
            value = value * 16 + static_cast<uint64_t>(hex_value(c));
        return value;
    }
    std::istringstream in{std::string(text)};
    uint64_t value = 0;
    in >> value;
    return value;
}

std::pair<std::vector<number_range>, bool> parse_ranges(std::string_view text,
                                                        number_parser parse) {
    std::vector<number_range> ranges;
    // split drops empty items, so "," makes no range and the flag comes back false.
    for (const std::string& item : split(text.empty() ? std::string_view("1") : text, ',')) {
        const std::vector<std::string> ends = split(trim_view(item), '-');
        // One piece is a single number, a range with equal ends; an item with three or more
        // pieces, such as "1-2-3", adds nothing.
        if (ends.size() == 1) {
            const uint64_t n = parse(ends[0]);
            ranges.push_back({n, n});
        } else if (ends.size() == 2) {
            const uint64_t a = parse(ends[0]), b = parse(ends[1]);
            ranges.push_back({std::min(a, b), std::max(a, b)});
        }
    }
    // Read before the move below empties the vector.
    const bool any = !ranges.empty();
    return {std::move(ranges), any};
}

bool ranges_match(std::string_view a, std::string_view b) {
    if (a == "*" || b == "*") return true;
    const auto [ra, a_ok] = parse_ranges(a);
    const auto [rb, b_ok] = parse_ranges(b);
    if (!a_ok || !b_ok) return false;
    // Closed ranges overlap when each starts no later than the other ends: 1-3 and 3-5 meet at 3.
    for (const number_range& x : ra)
        for (const number_range& y : rb)
            if (x.low <= y.high && y.low <= x.high) return true;
    return false;
}

} // namespace tarq
