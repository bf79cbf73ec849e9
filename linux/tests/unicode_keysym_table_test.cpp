/*
 * Compares the keysym table with the definitions read from keysymdef.h, in both directions within
 * the table's range, and tries the lookup from code point to keysym on chosen rows. In those rows
 * printable Latin-1 code points give themselves, others come from the table, and control codes,
 * unlisted and too large values give 0.
 */
#include <gtest/gtest.h>

#include <iterator>
#include <map>

#include "linux/testing/keysymdef_oracle.h"
#include "linux/unicode_keysym_table.h"

namespace {

using vask_linux::unicode_keysym_table;

constexpr uint32_t first_keysym = 0x01A1, last_keysym = 0x13BE;
// The old Euro keysym has no definition of its own.
constexpr uint32_t old_euro = 0x13A4;

TEST(unicode_keysym_table, matches_the_keysym_definitions) {
    const std::map<uint32_t, uint32_t> defined = vask_linux_test::keysymdef_code_points();
    // An unreadable header would leave the map nearly empty; stopping here keeps that apart from a
    // wrong table.
    ASSERT_GT(defined.size(), 1000u) << "keysymdef.h not readable";
    std::map<uint32_t, uint32_t> in_range;
    for (const auto& [keysym, ucs] : defined)
        if (keysym >= first_keysym && keysym <= last_keysym) in_range.emplace(keysym, ucs);

    std::map<uint32_t, uint32_t> table;
    uint32_t previous = 0;
    for (const auto& entry : unicode_keysym_table) {
        // Strictly greater, so a repeated keysym fails as well; the map filled below would drop
        // the repeat without notice.
        EXPECT_GT(entry.keysym, previous) << "not sorted at 0x" << std::hex << entry.keysym;
        previous = entry.keysym;
        if (entry.keysym != old_euro) table.emplace(entry.keysym, entry.ucs);
    }
    EXPECT_EQ(table, in_range);
    EXPECT_EQ(unicode_keysym_table[0].keysym, first_keysym);
    EXPECT_EQ(std::end(unicode_keysym_table)[-1].keysym, last_keysym);
}

TEST(unicode_keysym_table, keysym_for_code_point) {
    struct row {
        uint32_t code_point, keysym;
    };
    const row rows[] = {
        {0x41, 0x41},
        {0x7E, 0x7E},
        {0xE9, 0xE9},
        {0xFF, 0xFF},
        {0x20AC, old_euro}, // first table entry; the xkb handler prefers EuroSign itself
        {0x0430, 0x06C1},
        {0x0104, 0x01A1},
        {0x0178, 0x13BE},
        {0x1F, 0},
        {0x7F, 0},
        {0x9F, 0},
        {0x4E2D, 0},
        // Above U+FFFF nothing matches, whatever the low 16 bits are.
        {0x10041, 0},
        {0x1F600, 0},
        {0x100E9, 0},
    };
    for (const row& r : rows)
        EXPECT_EQ(vask_linux::keysym_for_code_point(r.code_point), r.keysym)
            << std::hex << r.code_point;
}

} // namespace
