/*
 * Holds the table of quality presets and lists the ones meant for display. Rows are filled by
 * position, so their values must keep the field order of quality_preset. The last row, with a null
 * name, ends the table: a new preset goes before it and the array size grows by one. A row with a
 * null text can still be found in the table but is not listed.
 */
#include "codec/common/quality_presets.h"

namespace vask {

// clang-format off
const quality_preset quality_presets[18] = {
    {"best_quality", "Quality Optimized", 19, 8, 16, 16, 1, 31, 63, 31, 0, 5, 11, 1, 0, 0},
    {"high_speed", "Speed Optimized", 16, 2, 8, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"ZRLE_24", "Full Color (32-bit Color, ZRLE)", 16, 4, 32, 24, 1, 255, 255, 255, 0, 8, 16, 0, 0, 0},
    {"ZRLE_16", "High Color (64k Colors, ZRLE)", 16, 3, 16, 16, 1, 31, 63, 31, 0, 5, 11, 0, 0, 0},
    {"ZRLE_8", "Medium Color (256 Colors, ZRLE)", 16, 2, 8, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"ZRLE_6", "Low Color (64 Colors, ZRLE)", 16, 1, 8, 6, 1, 3, 3, 3, 0, 2, 4, 0, 0, 0},
    {"ZRLE_3", "Very Low Color (8 Colors, ZRLE)", 16, 0, 8, 6, 1, 1, 1, 1, 0, 1, 2, 0, 0, 0},
    {"VASK_24_low", "Full Color (32-bit Color, VASK Triple 60%)", 19, 12, 32, 24, 1, 255, 255, 255, 0, 8, 16, 1, 0, 0},
    {"VASK_24_lowest", "Full Color (32-bit Color, VASK Triple 15%)", 19, 10, 32, 24, 1, 255, 255, 255, 0, 8, 16, 2, 0, 0},
    {"VASK_24_low_lossy", "Full Color (32-bit Color, VASK Dual 60%)", 19, 11, 32, 24, 1, 255, 255, 255, 0, 8, 16, 1, 1, 0},
    {"VASK_24_lowest_lossy", "Full Color (32-bit Color, VASK Dual 15%)", 19, 9, 32, 24, 1, 255, 255, 255, 0, 8, 16, 2, 1, 0},
    {"VASK_16_low", "High Color (64k Colors, VASK Triple 60%)", 19, 8, 16, 16, 1, 31, 63, 31, 0, 5, 11, 1, 0, 0},
    {"VASK_16_lowest", "High Color (64k Colors, VASK Triple 15%)", 19, 6, 16, 16, 1, 31, 63, 31, 0, 5, 11, 2, 0, 0},
    {"VASK_16_low_lossy", "High Color (64k Colors, VASK Dual 60%)", 19, 7, 16, 16, 1, 31, 63, 31, 0, 5, 11, 1, 1, 0},
    {"VASK_16_lowest_lossy", "High Color (64k Colors, VASK Dual 15%)", 19, 5, 16, 16, 1, 31, 63, 31, 0, 5, 11, 2, 1, 0},
    {"best_quality_ZRLE", nullptr, 16, 3, 16, 16, 1, 31, 63, 31, 0, 5, 11, 0, 0, 0},
    {"best_quality_VASK", nullptr, 19, 8, 16, 16, 1, 31, 63, 31, 0, 5, 11, 1, 0, 0},
    {nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};
// clang-format on

void list_quality_presets(std::vector<std::map<std::string, std::string>>& out) {
    // Drops what the caller had in the vector, so repeated calls do not pile up duplicates.
    out.clear();
    // Runs to the null name rather than to a count. Of the 17 named rows, the two without a text
    // are skipped, which also avoids building a std::string from a null pointer; 15 entries
    // result, in table order.
    for (const quality_preset* p = quality_presets; p->name; ++p)
        if (p->text) out.push_back({{"id", p->name}, {"text", p->text}});
}

} // namespace vask
