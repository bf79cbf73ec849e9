// Synthetic desktop images for the codec tests and benchmarks, made from a
// fixed seed so every run sees the same pixels: text and terminal windows,
// a photograph-like picture, gradients, solid areas and a cursor sprite.
// Pixels are 32-bit 0x00RRGGBB, rows packed (stride = 4 x width).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vask_test {

enum class image_kind { text, terminal, photo, gradient, solid, sprite };

inline constexpr image_kind all_image_kinds[] = {image_kind::text,  image_kind::terminal,
                                                 image_kind::photo, image_kind::gradient,
                                                 image_kind::solid, image_kind::sprite};

const char* image_kind_name(image_kind kind);

struct image {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint32_t> pixels;

    const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(pixels.data()); }
    int32_t stride() const { return width * 4; }
};

// The sprite kind is cursor-sized whatever the size asked for (32 x 32).
image make_image(image_kind kind, int32_t width, int32_t height, uint32_t seed = 1);

// Binary PPM (P6) of an image, and back; read_ppm returns an empty image
// for anything it does not parse.
std::string to_ppm(const image& im);
image read_ppm(const std::string& bytes);

// Peak signal-to-noise ratio over the three colour channels, in dB.
double psnr(const image& a, const image& b);

} // namespace vask_test
