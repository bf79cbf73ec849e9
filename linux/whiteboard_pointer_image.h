// The whiteboard's marker image: a small RGBA image file turned into
// premultiplied pixels in the byte order of a 32-bit TrueColor visual.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vask_linux {

struct pointer_pixels {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> bytes; // width * height * 4
};

// The one file the local side configured; peers choose no path.
void set_local_pointer_file(const std::string& path);
bool is_local_pointer_file(const std::string& path);

// Null when the file is not a regular file of bounded size, does not decode,
// is too large, or has no alpha channel.
std::optional<pointer_pixels> load_pointer_image(const std::string& path, unsigned long red_mask,
                                                 unsigned long green_mask, unsigned long blue_mask);

} // namespace vask_linux
