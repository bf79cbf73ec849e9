// Compares a frame the viewing host wrote (PNG) with a screen dump of the
// shared display (xwd -root, 24 or 32 bits per pixel, ZPixmap):
//   frame_compare <frame.png> <screen.xwd>             exit 0 when equal
//   frame_compare <frame.png> <screen.xwd> <min PSNR>  exit 0 when close enough
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>

namespace {

// Loads both pictures into the same packed layout, three 8-bit channels per pixel with no row
// padding, and compares them value by value. Because read_png and read_xwd fill that one layout,
// an index into rgb means the same pixel and channel in both once the sizes match. main reports
// through its exit status: 0 for equal or close enough, 1 for different, 2 for wrong usage or
// unreadable input.
struct picture {
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;
};

// Does not check the range: the caller makes sure that at + 3 lies inside b.
uint32_t be32(const std::vector<uint8_t>& b, std::size_t at) {
    return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// The distance from bit 0 to the mask's lowest set bit: 0x00ff00 gives 8. The test for zero ends
// the loop for an empty mask, which gives 0.
int mask_shift(uint32_t mask) {
    int s = 0;
    while (mask && !(mask & 1)) {
        mask >>= 1;
        ++s;
    }
    return s;
}

// The XWD header is 25 big-endian 32-bit fields, then the window name, then
// ncolours 12-byte colour entries, then the rows.
bool read_xwd(const std::string& path, picture& out) {
    std::ifstream f(path, std::ios::binary);
    const std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), {});
    // A file that cannot be opened reads as empty and also ends here, before be32 indexes the
    // header.
    if (b.size() < 100) return false;
    const uint32_t header = be32(b, 0), format = be32(b, 8), width = be32(b, 16),
                   height = be32(b, 20), byte_order = be32(b, 28), bpp = be32(b, 44),
                   stride = be32(b, 48), red = be32(b, 56), green = be32(b, 60), blue = be32(b, 64),
                   colours = be32(b, 76);
    // Format 2 is ZPixmap. The size limit keeps the RGB copy to at most 16384 * 16384 * 3 =
    // 805306368 bytes.
    if (format != 2 || (bpp != 32 && bpp != 24) || width == 0 || height == 0 || width > 16384 ||
        height > 16384)
        return false;
    const std::size_t start = std::size_t{header} + std::size_t{colours} * 12;
    if (start + std::size_t{stride} * height > b.size()) return false;
    out.w = static_cast<int>(width);
    out.h = static_cast<int>(height);
    out.rgb.resize(std::size_t{width} * height * 3);
    const std::size_t step = bpp / 8;
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            // Rows are stepped by the header's stride, as they may be padded beyond width * step.
            const uint8_t* p = &b[start + std::size_t{y} * stride + x * step];
            uint32_t v = 0;
            // The bytes 11 22 33 (hex) become 0x332211 when byte_order is 0, and 0x112233
            // otherwise.
            for (std::size_t i = 0; i < step; ++i)
                v |= byte_order == 0 ? uint32_t{p[i]} << (8 * i)
                                     : uint32_t{p[i]} << (8 * (step - 1 - i));
            uint8_t* o = &out.rgb[(std::size_t{y} * width + x) * 3];
            o[0] = static_cast<uint8_t>((v & red) >> mask_shift(red));
            o[1] = static_cast<uint8_t>((v & green) >> mask_shift(green));
            o[2] = static_cast<uint8_t>((v & blue) >> mask_shift(blue));
        }
    return true;
}

bool read_png(const std::string& path, picture& out) {
    int n = 0;
    // The last argument asks for three channels whatever the file holds; n receives the file's own
    // count.
    unsigned char* data = stbi_load(path.c_str(), &out.w, &out.h, &n, 3);
    if (!data) return false;
    out.rgb.assign(data, data + std::size_t(out.w) * out.h * 3);
    stbi_image_free(data);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <frame.png> <screen.xwd> [min PSNR]\n", argv[0]);
        return 2;
    }
    picture frame, screen;
    if (!read_png(argv[1], frame) || !read_xwd(argv[2], screen)) {
        std::fprintf(stderr, "cannot read the pictures\n");
        return 2;
    }
    // The loop below indexes both pictures with one i, so it relies on equal sizes.
    if (frame.w != screen.w || frame.h != screen.h) {
        std::printf("sizes differ: %dx%d and %dx%d\n", frame.w, frame.h, screen.w, screen.h);
        return 1;
    }
    double squares = 0;
    std::size_t differing = 0;
    // The box starts inside out, so the first differing value sets all four edges.
    int x0 = frame.w, y0 = frame.h, x1 = -1, y1 = -1; // where they differ
    for (std::size_t i = 0; i < frame.rgb.size(); ++i) {
        const int d = int(frame.rgb[i]) - int(screen.rgb[i]);
        squares += double(d) * d;
        if (!d) continue;
        ++differing;
        // i / 3 is the pixel's number: at width 100, i = 750 is pixel 250, so x = 50 and y = 2.
        const int x = int(i / 3 % std::size_t(frame.w)), y = int(i / 3 / std::size_t(frame.w));
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
    }
    // Equal pictures leave here, as their mean square error of 0 would be the divisor below.
    if (differing == 0) {
        std::printf("equal\n");
        return 0;
    }
    const double mse = squares / double(frame.rgb.size());
    // For example, a mean square error of 65.025 gives 10 * log10(1000) = 30 dB.
    const double psnr = 10.0 * std::log10(255.0 * 255.0 / mse);
    std::printf("psnr %.2f dB, %zu channel values differ in %d,%d-%d,%d\n", psnr, differing, x0, y0,
                x1, y1);
    // Without a threshold, a single differing value is enough for exit status 1.
    return argc > 3 && psnr >= std::atof(argv[3]) ? 0 : 1;
}
