// The compiled-in quality presets a viewer chooses by name: the pixel format
// and encoding it asks for, the JPEG class and lossy flag of its update
// requests, and the quality level that times each choice.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vask {

struct quality_preset {
    const char* name;
    const char* text; // null: not offered in lists
    int32_t encoding;
    int32_t level;
    int32_t bpp;
    int32_t depth; // 0 only in the terminating row
    int32_t true_colour;
    int32_t blue_max, green_max, red_max;
    int32_t blue_shift, green_shift, red_shift;
    int32_t jpeg_class;
    int32_t lossy;
    int32_t reserved;
};

// 17 rows, then a row whose name is null.
extern const quality_preset quality_presets[18];

// Appends {"id", "text"} for every preset offered in lists, in table order.
void list_quality_presets(std::vector<std::map<std::string, std::string>>& out);

} // namespace vask
