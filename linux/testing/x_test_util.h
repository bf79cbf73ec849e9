// Test support for the capture tests: a reader of `xwd -root` output (the
// oracle for grabbed pixels) and a painter of known pictures on the root
// window. Include after <gtest/gtest.h>.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "linux/testing/xvfb_server.h"

namespace vask_linux_test {

// An image as 0x00RRGGBB pixels, channels widened to 8 bits.
struct rgb_image {
    int32_t w = 0, h = 0;
    std::vector<uint32_t> pixels;
    uint32_t at(int32_t x, int32_t y) const { return pixels[static_cast<std::size_t>(y) * w + x]; }
};

// Widens a channel of `mask` in `pixel` to 8 bits, as the driver does.
inline uint32_t channel8(uint32_t pixel, uint32_t mask) {
    if (mask == 0) return 0;
    const int shift = std::countr_zero(mask);
    const int bits = std::popcount(mask);
    const uint32_t max = (1u << bits) - 1, c = (pixel & mask) >> shift;
    return bits >= 8 ? c >> (bits - 8) : (c * 255 + max / 2) / max;
}

// The ZPixmap true-colour form of the X Window Dump format: a header of
// big-endian 32-bit fields, the window name, the colour map, then the rows.
inline std::optional<rgb_image> parse_xwd(const std::string& file) {
    constexpr std::size_t fields = 25;
    if (file.size() < fields * 4) return std::nullopt;
    uint32_t f[fields];
    for (std::size_t i = 0; i < fields; ++i) {
        const auto* p = reinterpret_cast<const uint8_t*>(file.data()) + i * 4;
        f[i] = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
    }
    const uint32_t header_size = f[0], format = f[2], width = f[4], height = f[5],
                   byte_order = f[7], bits_per_pixel = f[11], bytes_per_line = f[12], red = f[14],
                   green = f[15], blue = f[16], ncolors = f[19];
    if (f[1] != 7 || format != ZPixmap || (bits_per_pixel != 16 && bits_per_pixel != 32) ||
        width > 16384 || height > 16384 || bytes_per_line < width * bits_per_pixel / 8)
        return std::nullopt;
    const std::size_t data = std::size_t{header_size} + std::size_t{ncolors} * 12;
    if (file.size() < data + std::size_t{bytes_per_line} * height) return std::nullopt;
    rgb_image out;
    out.w = static_cast<int32_t>(width);
    out.h = static_cast<int32_t>(height);
    out.pixels.resize(std::size_t{width} * height);
    const std::size_t bytes = bits_per_pixel / 8;
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            const auto* p = reinterpret_cast<const uint8_t*>(file.data()) + data +
                            std::size_t{y} * bytes_per_line + x * bytes;
            uint32_t v = 0;
            for (std::size_t b = 0; b < bytes; ++b)
                v |= uint32_t{p[b]} << (byte_order == LSBFirst ? 8 * b : 8 * (bytes - 1 - b));
            out.pixels[std::size_t{y} * width + x] =
                channel8(v, red) << 16 | channel8(v, green) << 8 | channel8(v, blue);
        }
    return out;
}

// `xwd -root` of a display ("host:n.screen").
inline std::optional<rgb_image> xwd_root_of(const std::string& display) {
    FILE* pipe = popen(("xwd -root -silent -display " + display + " 2>/dev/null").c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string file;
    char block[65536];
    for (std::size_t n; (n = fread(block, 1, sizeof block, pipe)) > 0;)
        file.append(block, n);
    if (pclose(pipe) != 0) return std::nullopt;
    return parse_xwd(file);
}

inline std::optional<rgb_image> xwd_root(const xvfb_server& server, int screen = 0) {
    return xwd_root_of(server.display() + "." + std::to_string(screen));
}

// The pixel value of a 0xRRGGBB colour on a true-colour visual.
inline unsigned long pixel_of(const Visual* v, uint32_t rgb) {
    auto put = [](uint32_t c8, unsigned long mask) -> unsigned long {
        if (mask == 0) return 0;
        const int shift = std::countr_zero(mask), bits = std::popcount(mask);
        return (static_cast<unsigned long>(bits >= 8 ? c8 << (bits - 8) : c8 >> (8 - bits))
                << shift) &
               mask;
    };
    return put(rgb >> 16 & 255, v->red_mask) | put(rgb >> 8 & 255, v->green_mask) |
           put(rgb & 255, v->blue_mask);
}

// Fills rect of the root window of `screen` with 8 x 8 blocks of colour(block x, block y).
inline void paint_blocks(Display* d, int screen, int x0, int y0, int w, int h,
                         const std::function<uint32_t(int, int)>& colour) {
    const Window root = RootWindow(d, screen);
    GC gc = XCreateGC(d, root, 0, nullptr);
    XSetSubwindowMode(d, gc, IncludeInferiors);
    for (int y = y0; y < y0 + h; y += 8)
        for (int x = x0; x < x0 + w; x += 8) {
            XSetForeground(d, gc, pixel_of(DefaultVisual(d, screen), colour(x / 8, y / 8)));
            XFillRectangle(d, root, gc, x, y, static_cast<unsigned>(std::min(8, x0 + w - x)),
                           static_cast<unsigned>(std::min(8, y0 + h - y)));
        }
    XFreeGC(d, gc);
    XSync(d, False);
}

inline uint32_t test_colour(int bx, int by) {
    return static_cast<uint32_t>((bx * 37 + by * 11) & 255) << 16 |
           static_cast<uint32_t>((bx * 5 + by * 53) & 255) << 8 |
           static_cast<uint32_t>((bx * by + 17) & 255);
}

} // namespace vask_linux_test
