// unicode_keysym_table: the legacy X keysyms (0x01A1 to 0x13BE) with the
// Unicode character each stands for, sorted by keysym. Several keysyms may
// carry one character; a search for a character takes the first.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vask_linux {

struct keysym_ucs {
    uint16_t keysym;
    uint16_t ucs;
};

inline constexpr std::size_t unicode_keysym_count = 762;
extern const keysym_ucs unicode_keysym_table[unicode_keysym_count];

// The first keysym of the table for the code point, or 0 when it has none.
uint32_t keysym_of_ucs(uint32_t code_point);
// The keysym that types the character: a printable Latin-1 one is its own
// keysym, others come from the table. 0 when there is none.
uint32_t keysym_for_code_point(uint32_t code_point);
// The character of a legacy keysym of the table, or 0 when it has none.
uint32_t ucs_of_keysym(uint32_t keysym);

} // namespace vask_linux
