// Presented frames of the stand-in host as PNG files.
#pragma once

#include <string>

namespace stand_in {

class memory_frame;

// Writes the frame's picture as an 8-bit RGB PNG; false when it cannot be written.
bool write_png(const std::string& path, memory_frame& frame);

} // namespace stand_in
