// vask::PixelFormat: bits per pixel, depth, byte order, true colour and per
// channel maximum and shift (half and mask derived from them).
#pragma once

#include <cstdint>

namespace tarq {
struct log_ctx;
}

namespace vask {

struct PixelFormat {
    struct channel {
        uint32_t max = 255;
        uint32_t half = 127;
        uint32_t shift = 0;
        uint32_t mask = 255;
    };

    uint32_t bpp = 32;
    uint32_t depth = 24;
    uint8_t big_endian = 0;
    uint8_t true_colour = 1;
    channel red{255, 127, 16, 255u << 16};
    channel green{255, 127, 8, 255u << 8};
    channel blue{255, 127, 0, 255};

    // The default: 32 bpp, depth 24, little-endian, true colour, 8 bits per
    // channel at shifts 16, 8 and 0.
    PixelFormat() = default;

    // Recomputes half (max >> 1) and mask (max << shift) from max and shift.
    static void set_channel(channel& c);
    void set_channels();

    // Half and mask are not compared.
    bool operator==(const PixelFormat& other) const;
};

// What a format must satisfy before anything is built from it: 8, 16 or 32
// bits per pixel and, for true colour, every shift below that and every
// maximum at least 1.
bool pixel_format_valid(const PixelFormat& pf);

// Logs the heading line, then one line per field.
void log_pixel_format(const tarq::log_ctx& ctx, const char* heading, const PixelFormat& pf);

} // namespace vask
