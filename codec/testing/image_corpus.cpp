/*
 * Makes synthetic test images, reads and writes them as binary PPM, and measures how far two of
 * them differ. make_image seeds a small generator from seed and kind, then either returns a photo
 * or sprite from its own builder or paints a blank image with rectangles, text lines or a
 * gradient. Pixels are 0x00RRGGBB, stored row by row without padding. The random draws come from
 * one running state, so adding, removing or reordering a draw changes the random content painted
 * after it.
 */
#include "codec/testing/image_corpus.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace vask_test {

namespace {

// SplitMix64: the state advances by a fixed odd step and the mixing below scrambles a copy of it,
// so any seed works, zero included. next returns bits 16 to 47 of the result.
struct rng {
    uint64_t s;
    uint32_t next() {
        s += 0x9E3779B97F4A7C15ull;
        uint64_t z = s;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return static_cast<uint32_t>((z ^ (z >> 31)) >> 16);
    }
    // The result is 0 to n - 1. n must be above zero, which is why callers wrap computed sizes in
    // std::max(1, ...).
    int32_t below(int32_t n) { return static_cast<int32_t>(next() % static_cast<uint32_t>(n)); }
};

uint32_t rgb(int r, int g, int b) {
    auto c = [](int v) { return static_cast<uint32_t>(std::clamp(v, 0, 255)); };
    return c(r) << 16 | c(g) << 8 | c(b);
}

uint32_t mix(uint32_t a, uint32_t b, int t) { // t of 256 towards b
    auto ch = [&](int s) {
        const int x = (a >> s) & 255, y = (b >> s) & 255;
        // The signed difference lets a channel go down as well as up: from 255 towards 0 with t =
        // 96 gives 255 - 95 = 160.
        return x + (y - x) * t / 256;
    };
    return rgb(ch(16), ch(8), ch(0));
}

void fill_rect(image& im, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t c) {
    for (int32_t j = std::max(0, y); j < std::min(im.height, y + h); ++j)
        for (int32_t i = std::max(0, x); i < std::min(im.width, x + w); ++i)
            im.pixels[size_t(j) * im.width + i] = c;
}

// Glyphs of 7 x 12 cells from random bits, with a lighter edge pixel beside
// each set one, like anti-aliased text.
void draw_text(image& im, rng& r, uint32_t background, const std::vector<uint32_t>& inks,
               int32_t top) {
    constexpr int gw = 7, gh = 12, glyphs = 96;
    std::vector<uint8_t> font(size_t(glyphs) * gw * gh);
    // Rows 0, 1, 10 and 11 and columns 0 and 6 stay empty, which separates glyphs and leaves
    // column 6 free for the edge pixel of column 5.
    for (int g = 0; g < glyphs; ++g)
        for (int y = 2; y < gh - 2; ++y)
            for (int x = 1; x < gw - 1; ++x)
                font[(size_t(g) * gh + y) * gw + x] = r.below(100) < 38;
    // A line is drawn only if all 12 rows fit, so py needs no check. Lines are 16 rows apart.
    for (int32_t line = top; line + gh <= im.height; line += gh + 4) {
        const int32_t length = im.width / gw - r.below(std::max(1, im.width / gw / 2));
        const uint32_t ink = inks[size_t(r.below(int32_t(inks.size())))];
        for (int32_t col = 1; col < length; ++col) {
            if (r.below(100) < 15) continue; // a space
            const int g = r.below(glyphs);
            for (int y = 0; y < gh; ++y)
                for (int x = 0; x < gw; ++x) {
                    const int32_t px = col * gw + x, py = line + y;
                    if (px >= im.width) continue;
                    uint32_t& p = im.pixels[size_t(py) * im.width + px];
                    if (font[(size_t(g) * gh + y) * gw + x])
                        p = ink;
                    else if (x > 0 && font[(size_t(g) * gh + y) * gw + x - 1])
                        p = mix(background, ink, 96);
                }
        }
    }
}

// Smooth value noise of several octaves, with film grain: few runs, many colours.
image make_photo(int32_t w, int32_t h, rng& r) {
    image im{w, h, std::vector<uint32_t>(size_t(w) * h)};
    constexpr int grid = 17;
    float lattice[3][grid][grid];
    for (auto& plane : lattice)
        for (auto& row : plane)
            for (float& v : row)
                v = float(r.below(1000)) / 1000.0f;
    auto sample = [&](int c, float u, float v) {
        // Keeps the fraction, so higher octaves wrap around the lattice instead of leaving it.
        u = u - std::floor(u);
        v = v - std::floor(v);
        const float gx = u * (grid - 1), gy = v * (grid - 1);
        const int x0 = int(gx), y0 = int(gy);
        const int x1 = std::min(x0 + 1, grid - 1), y1 = std::min(y0 + 1, grid - 1);
        const float fx = gx - float(x0), fy = gy - float(y0);
        // Smoothstep weights flatten the slope at lattice points, which softens the grid in the
        // blend.
        const float sx = fx * fx * (3 - 2 * fx), sy = fy * fy * (3 - 2 * fy);
        const float a = lattice[c][y0][x0] + (lattice[c][y0][x1] - lattice[c][y0][x0]) * sx;
        const float b = lattice[c][y1][x0] + (lattice[c][y1][x1] - lattice[c][y1][x0]) * sx;
        return a + (b - a) * sy;
    };
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            // Fixed divisors tie the pattern to pixels, so a bigger image shows more of it rather
            // than a stretched copy.
            const float u = float(x) / 640.0f, v = float(y) / 480.0f;
            int ch[3];
            for (int c = 0; c < 3; ++c) {
                float n = 0, amp = 0.6f, f = 1.0f;
                // Amplitudes 0.6, 0.3, 0.15 and 0.075 add up to 1.125, so a channel can reach
                // about 258 before grain; rgb clamps it.
                for (int o = 0; o < 4; ++o, amp *= 0.5f, f *= 2.3f)
                    n += amp * sample(c, u * f + c * 0.31f, v * f);
                ch[c] = int(n * 230.0f) + r.below(7) - 3;
            }
            im.pixels[size_t(y) * w + x] = rgb(ch[0], ch[1], ch[2]);
        }
    return im;
}

image make_sprite() {
    image im{32, 32, std::vector<uint32_t>(32 * 32, 0x00FF00FF)};
    // The head widens by two pixels every three rows up to 14, with a black outline; at y = 9 it
    // covers x = 0 to 6.
    for (int y = 0; y < 21; ++y)
        for (int x = 0; x <= y * 2 / 3 && x < 14; ++x) {
            const bool edge = x == 0 || x == y * 2 / 3 || x == 13 || y == 20;
            im.pixels[size_t(y + 2) * 32 + x + 2] = edge ? 0x000000 : 0xFFFFFF;
        }
    // Drawn after the head so that it covers the head's lower outline where they meet; it shifts
    // right one pixel every three rows.
    for (int y = 18; y < 28; ++y)
        for (int x = 8; x < 12; ++x)
            im.pixels[size_t(y) * 32 + x + (y - 18) / 3] =
                (x == 8 || x == 11) ? 0x000000 : 0xFFFFFF;
    return im;
}

} // namespace

const char* image_kind_name(image_kind kind) {
    switch (kind) {
    case image_kind::text:
        return "text";
    case image_kind::terminal:
        return "terminal";
    case image_kind::photo:
        return "photo";
    case image_kind::gradient:
        return "gradient";
    case image_kind::solid:
        return "solid";
    case image_kind::sprite:
        return "sprite";
    }
    return "?";
}

image make_image(image_kind kind, int32_t w, int32_t h, uint32_t seed) {
    rng r{seed * 0x2545F4914F6CDD1Dull + static_cast<uint64_t>(kind)};
    if (kind == image_kind::sprite) return make_sprite();
    if (kind == image_kind::photo) return make_photo(w, h, r);
    image im{w, h, std::vector<uint32_t>(size_t(w) * h)};
    switch (kind) {
    case image_kind::text:
        std::fill(im.pixels.begin(), im.pixels.end(), 0xFFFFFF);
        fill_rect(im, 0, 0, w, 24, 0xDDE3EA); // a title bar
        draw_text(im, r, 0xFFFFFF, {0x000000, 0x1A1A80, 0x202020}, 30);
        break;
    case image_kind::terminal:
        std::fill(im.pixels.begin(), im.pixels.end(), 0x1E1E1E);
        draw_text(im, r, 0x1E1E1E, {0xD0D0D0, 0x4EC94E, 0x5FA8E0, 0xE0C060}, 4);
        fill_rect(im, 8, h - 20, 8, 14, 0xD0D0D0); // the cursor block
        break;
    case image_kind::gradient:
        // The divisors make the last column and row reach 255, and std::max(1, ...) covers an
        // image one pixel wide or high.
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x)
                im.pixels[size_t(y) * w + x] =
                    rgb(x * 255 / std::max(1, w - 1), y * 255 / std::max(1, h - 1),
                        (x + y) * 255 / std::max(1, w + h - 2));
        break;
    case image_kind::solid: {
        std::fill(im.pixels.begin(), im.pixels.end(), 0x3A6EA5);
        for (int i = 0; i < 12; ++i) {
            const int32_t x = r.below(std::max(1, w)), y = r.below(std::max(1, h));
            fill_rect(im, x, y, 40 + r.below(std::max(1, w / 2)), 30 + r.below(std::max(1, h / 2)),
                      rgb(r.below(256), r.below(256), r.below(256)));
        }
        break;
    }
    default:
        break;
    }
    return im;
}

std::string to_ppm(const image& im) {
    std::string out =
        "P6\n" + std::to_string(im.width) + " " + std::to_string(im.height) + "\n255\n";
    out.reserve(out.size() + im.pixels.size() * 3);
    for (uint32_t p : im.pixels) {
        out.push_back(static_cast<char>(p >> 16));
        out.push_back(static_cast<char>(p >> 8));
        out.push_back(static_cast<char>(p));
    }
    return out;
}

image read_ppm(const std::string& bytes) {
    int w = 0, h = 0, max = 0, used = 0;
    if (std::sscanf(bytes.c_str(), "P6 %d %d %d%n", &w, &h, &max, &used) != 3 || max != 255 ||
        w <= 0 || h <= 0)
        return {};
    // used stops right after the 255, and one whitespace byte follows. For a 2 x 1 image from
    // to_ppm used is 10, so pixels start at 11 and 17 bytes are needed.
    const size_t start = size_t(used) + 1;
    if (bytes.size() < start + size_t(w) * h * 3) return {};
    image im{w, h, std::vector<uint32_t>(size_t(w) * h)};
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data()) + start;
    for (uint32_t& px : im.pixels) {
        px = uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
        p += 3;
    }
    return im;
}

double psnr(const image& a, const image& b) {
    if (a.width != b.width || a.height != b.height || a.pixels.empty()) return 0.0;
    double sum = 0;
    for (size_t i = 0; i < a.pixels.size(); ++i)
        for (int s = 0; s <= 16; s += 8) {
            const double d = double((a.pixels[i] >> s) & 255) - double((b.pixels[i] >> s) & 255);
            sum += d * d;
        }
    const double mse = sum / double(a.pixels.size() * 3);
    // Identical images would divide by zero, so they get a fixed 99. A difference of 1 in every
    // channel gives an mse of 1 and about 48.1 dB.
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

} // namespace vask_test
