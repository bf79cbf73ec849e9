#include "host/png_frames.h"

#include <cstdint>
#include <vector>

#include "host/image_frames.h"

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO_DEPRECATION
#include <stb/stb_image_write.h>

namespace stand_in {

bool write_png(const std::string& path, memory_frame& frame) {
    const tarq_abi::frame_size size = frame.size();
    const std::vector<uint32_t> pixels = frame.pixels();
    if (size.w <= 0 || size.h <= 0 ||
        pixels.size() != static_cast<std::size_t>(size.w) * static_cast<std::size_t>(size.h))
        return false;
    // The host's pixels are 0xAARRGGBB; PNG rows are R, G, B bytes.
    std::vector<uint8_t> rgb(pixels.size() * 3);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        rgb[i * 3] = static_cast<uint8_t>(pixels[i] >> 16);
        rgb[i * 3 + 1] = static_cast<uint8_t>(pixels[i] >> 8);
        rgb[i * 3 + 2] = static_cast<uint8_t>(pixels[i]);
    }
    return stbi_write_png(path.c_str(), size.w, size.h, 3, rgb.data(), size.w * 3) != 0;
}

} // namespace stand_in
