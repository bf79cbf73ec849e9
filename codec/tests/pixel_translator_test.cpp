// vask::pixel_translator against a per-pixel reference of its rules, and
// the 8-8-8 to 5-6-5 path against pixman's x8r8g8b8 to r5g6b5 conversion.
#include <pixman.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/server/pixel_translator.h"
#include "codec/testing/coder_rig.h"
#include "codec/testing/test_util.h"
#include "foundation/base/exception.h"
#include "foundation/testing/log_capture.h"

namespace {

using vask::PixelFormat;
using vask_test::make_format;

// One pixel by the table builders' rule (channels scaled with rounding), or
// by truncation for the 5-6-5 path; stored in the out format's byte order.
uint32_t reference(uint32_t p, const PixelFormat& in, const PixelFormat& out, bool truncate) {
    uint64_t v = 0;
    const PixelFormat::channel* ic[] = {&in.red, &in.green, &in.blue};
    const PixelFormat::channel* oc[] = {&out.red, &out.green, &out.blue};
    for (int c = 0; c < 3; ++c) {
        const uint64_t x = (p >> ic[c]->shift) & ic[c]->max;
        // Both rules divide down but differ in the result. For 8 bits to 5 with x = 5, truncation
        // gives 5 x 32 / 256 = 0, while rounding gives (5 x 31 + 127) / 255 = 1. The 64-bit
        // operands keep the products from overflowing.
        const uint64_t scaled = truncate ? x * (oc[c]->max + 1) / (ic[c]->max + 1)
                                         : (x * oc[c]->max + ic[c]->max / 2) / ic[c]->max;
        v |= scaled << oc[c]->shift;
    }
    // The reference swaps inside the 16- or 32-bit unit, so a plain native load of the output
    // bytes gives the value to compare. An 8-bit pixel is one byte and stays as it is even when
    // big_endian is set.
    if (out.big_endian && out.bpp == 16) v = __builtin_bswap16(static_cast<uint16_t>(v));
    if (out.big_endian && out.bpp == 32) v = __builtin_bswap32(static_cast<uint32_t>(v));
    return static_cast<uint32_t>(v);
}

// Copies 1, 2 or 4 bytes into the low end of a zeroed word, which relies on a little-endian host.
// memcpy is needed because the destination in these tests starts at an odd address, where a cast
// to a wider pointer would be undefined.
uint32_t load_pixel(const uint8_t* p, uint32_t bytes) {
    uint32_t v = 0;
    std::memcpy(&v, p, bytes);
    return v;
}

// truncate picks the rule that reference() applies. It has to be true exactly where the translator
// is expected to take the 5-6-5 fast path, otherwise low channel values mismatch.
struct pair_case {
    const char* name;
    PixelFormat in;
    PixelFormat out;
    bool truncate;
};

// Each case sets up a new translator, converts a rectangle from the middle of a random image and
// checks every output pixel against reference(), which works from the format fields alone.
TEST(PixelTranslator, EveryPathMatchesTheReferenceAtOddSizesAndOffsets) {
    const PixelFormat p888 = vask_test::format_888();
    PixelFormat p888_depth32 = p888;
    p888_depth32.depth = 32; // not the exact fast-path format: three tables
    PixelFormat p565_be = vask_test::format_565();
    p565_be.big_endian = 1;
    PixelFormat p888_be = p888;
    p888_be.big_endian = 1;
    const pair_case cases[] = {
        {"888 to 565 (SSE2)", p888, vask_test::format_565(), true},
        {"888 depth 32 to 565 (three tables)", p888_depth32, vask_test::format_565(), false},
        {"888 to 555", p888, make_format(16, 15, false, 31, 31, 31, 10, 5, 0), false},
        {"888 to 233", p888, vask_test::format_233(), false},
        {"888 to 32-bit BGR", p888, make_format(32, 24, false, 255, 255, 255, 0, 8, 16), false},
        {"888 to 565 big-endian", p888, p565_be, false},
        {"888 to 888 big-endian", p888, p888_be, false},
        {"888 to 32-bit, high bytes", p888, make_format(32, 24, false, 255, 255, 255, 24, 16, 8),
         false},
        {"32-bit BGR to 888", make_format(32, 24, false, 255, 255, 255, 0, 8, 16), p888, false},
        {"565 to 888 (65,536 entries)", vask_test::format_565(), p888, false},
        {"233 to 565", vask_test::format_233(), vask_test::format_565(), false},
        {"888 copy", p888, p888, false},
    };
    // The fixed seed gives the same pixels on each run, so a reported failure can be repeated.
    std::mt19937 gen(7);
    for (const pair_case& c : cases) {
        SCOPED_TRACE(c.name);
        vask::pixel_translator t;
        t.init(c.in, nullptr, c.out, nullptr);
        const uint32_t ib = c.in.bpp / 8, ob = c.out.bpp / 8;
        // The source is 45 pixels wide but only 37 are converted, so code that confuses width with
        // stride reads the wrong pixels. An odd width also leaves a remainder after any loop that
        // handles pixels in groups.
        const int32_t w = 37, h = 5, sw = 45, sh = 9;
        std::vector<uint8_t> src(size_t(sw) * sh * ib);
        for (uint8_t& b : src)
            b = static_cast<uint8_t>(gen());
        const vask::Rect r{3, 2, w, h};
        // One byte past an aligned start, so no path may count on alignment.
        std::vector<uint8_t> dst(size_t(w) * h * ob + 1);
        // The source pointer is the start of the whole image: translate_rect applies r.x and r.y
        // to it. The destination pointer is already where the first output pixel goes. Both
        // strides are in bytes.
        t.translate_rect(src.data(), sw * ib, r, dst.data() + 1, w * ob);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                const uint32_t p = load_pixel(&src[(size_t(r.y + y) * sw + r.x + x) * ib], ib);
                const uint32_t got = load_pixel(&dst[1 + (size_t(y) * w + x) * ob], ob);
                // Equal formats are copied bit for bit, including the byte that no channel uses.
                // reference() would return zero there, so the source pixel itself is the expected
                // value.
                const uint32_t want = c.in == c.out ? p : reference(p, c.in, c.out, c.truncate);
                ASSERT_EQ(got, want) << "pixel " << x << "," << y << " in " << std::hex << p;
            }
    }
}

// Each format below is a valid one with a single field changed, so just one check can be
// responsible for the failure. The messages are compared exactly; changing a text in init means
// changing it here.
TEST(PixelTranslator, SetupFailuresCarryTheirTexts) {
    const PixelFormat p888 = vask_test::format_888();
    PixelFormat p24 = p888;
    p24.bpp = 24;
    PixelFormat palette16 = vask_test::format_565();
    palette16.true_colour = 0;
    PixelFormat be32 = p888;
    be32.big_endian = 1;
    PixelFormat shift32 = p888;
    shift32.red.shift = 32;
    PixelFormat max0 = p888;
    max0.green.max = 0;
    struct {
        PixelFormat in, out;
        const char* text;
    } cases[] = {
        {p24, p888, "bpp in not 8, 16 or 32"},
        {p888, p24, "bpp out not 8, 16 or 32"},
        {p888, palette16, "outPF has color map but not 8bpp"},
        {palette16, p888, "inPF has colorMap but not 8bpp"},
        {be32, vask_test::format_565(), "inPF is not native endian"},
        {shift32, vask_test::format_565(), "invalid pixel format"},
        {p888, max0, "invalid pixel format"},
    };
    for (const auto& c : cases) {
        vask::pixel_translator t;
        try {
            t.init(c.in, nullptr, c.out, nullptr);
            ADD_FAILURE() << "no failure for " << c.text;
        } catch (const tarq::exception& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
        // A translator whose init threw must stay unready, and using it throws an int rather than
        // a tarq::exception. The null pointers show that this happens before either buffer is
        // touched.
        EXPECT_FALSE(t.ready());
        EXPECT_THROW(t.translate_rect(nullptr, 0, {0, 0, 1, 1}, nullptr, 0), int);
    }
    // A big-endian 8-bit format has no byte order to get wrong.
    PixelFormat be8 = vask_test::format_233();
    be8.big_endian = 1;
    vask::pixel_translator t;
    t.init(be8, nullptr, p888, nullptr);
    EXPECT_TRUE(t.ready());
}

TEST(PixelTranslator, FastPathTruncatesWhereTablesRound) {
    // Converts a single pixel through a new translator, with strides of 4 and 2 bytes for the
    // one-pixel rows. The result comes back as a native 16-bit value.
    auto to_565 = [](const PixelFormat& in, uint32_t p) {
        vask::pixel_translator t;
        t.init(in, nullptr, vask_test::format_565(), nullptr);
        uint16_t out = 0;
        t.translate_rect(reinterpret_cast<const uint8_t*>(&p), 4, {0, 0, 1, 1},
                         reinterpret_cast<uint8_t*>(&out), 2);
        return out;
    };
    // The capture has to exist before the first conversion, because the message that names the
    // chosen path is logged while the lambda runs.
    tarq_test::log_capture log;
    // Truncation keeps the top bits: 0xFF >> 3 = 31, 0x80 >> 2 = 32 and 0x40 >> 3 = 8. Rounding
    // gives the same three numbers for this pixel, so the log line and the 0x050000 checks are
    // what tell the paths apart.
    EXPECT_EQ(to_565(vask_test::format_888(), 0xFF8040), (31 << 11) | (32 << 5) | 8);
    EXPECT_TRUE(log.has("translate: optimizing bgr32=>bgr565"));
    PixelFormat tables = vask_test::format_888();
    tables.depth = 32;
    // Red 5 is the telling value: 5 >> 3 = 0 on the fast path, but (5 x 31 + 127) / 255 = 1
    // through the tables. Only the depth differs between the two input formats.
    EXPECT_EQ(to_565(vask_test::format_888(), 0x050000) >> 11, 0);
    EXPECT_EQ(to_565(tables, 0x050000) >> 11, 1);
}

// Looks at single output bytes instead of loading a pixel, so the result does not depend on the
// host's byte order. Red in 5-6-5 is 0xF800.
TEST(PixelTranslator, BigEndianOutputSwapsExceptAtEightBits) {
    uint32_t white = 0xFFFFFF, red = 0xFF0000;
    PixelFormat be565 = vask_test::format_565();
    be565.big_endian = 1;
    vask::pixel_translator t;
    t.init(vask_test::format_888(), nullptr, be565, nullptr);
    uint8_t out[2];
    t.translate_rect(reinterpret_cast<const uint8_t*>(&red), 4, {0, 0, 1, 1}, out, 2);
    EXPECT_EQ(out[0], 0xF8); // the high byte first
    EXPECT_EQ(out[1], 0x00);
    PixelFormat be233 = vask_test::format_233();
    be233.big_endian = 1;
    // The same translator is set up again for another output format; the second init must fully
    // replace the first.
    t.init(vask_test::format_888(), nullptr, be233, nullptr);
    t.translate_rect(reinterpret_cast<const uint8_t*>(&white), 4, {0, 0, 1, 1}, out, 1);
    EXPECT_EQ(out[0], 0xFF);
}

// An output format without true colour makes init build a 6 x 6 x 6 cube and queue it for the
// client. Taking the map empties the queue, and another init fills it again, which is why the
// setup runs twice.
TEST(PixelTranslator, PaletteClientGetsTheColourCubeOncePerSetup) {
    PixelFormat palette = vask_test::format_233();
    palette.true_colour = 0;
    vask::pixel_translator t;
    for (int setup = 0; setup < 2; ++setup) {
        t.init(vask_test::format_888(), nullptr, palette, nullptr);
        auto map = t.take_pending_colour_map();
        ASSERT_TRUE(map);
        EXPECT_EQ(map->first, 0u);
        EXPECT_EQ(map->count, 216u);
        EXPECT_EQ(map->entries[180].r, 65535); // (5 x 6 + 0) x 6 + 0: pure red
        EXPECT_EQ(map->entries[180].g, 0);
        // Levels are spread evenly over 16 bits: 65535 / 5 = 13107 for each step.
        EXPECT_EQ(map->entries[1].b, 13107); // blue level 1 of 5
        EXPECT_FALSE(t.take_pending_colour_map());
    }
    // The second init of the loop is still in force here. Full green has level 5, so its index is
    // (0 x 6 + 5) x 6 + 0 = 30; full blue is simply 5.
    const uint32_t px[3] = {0xFF0000, 0x00FF00, 0x0000FF};
    uint8_t out[3];
    t.translate_rect(reinterpret_cast<const uint8_t*>(px), 12, {0, 0, 3, 1}, out, 3);
    EXPECT_EQ(out[0], 180);
    EXPECT_EQ(out[1], 30);
    EXPECT_EQ(out[2], 5);
    // 16-bit input into the cube goes through one table.
    t.init(vask_test::format_565(), nullptr, palette, nullptr);
    const uint16_t white = 0xFFFF;
    t.translate_rect(reinterpret_cast<const uint8_t*>(&white), 2, {0, 0, 1, 1}, out, 1);
    // White is level 5 in each channel: (5 x 6 + 5) x 6 + 5 = 215, the last of the 216 entries.
    EXPECT_EQ(out[0], 215);
}

TEST(PixelTranslator, TranslateBufferPacksTheWholeImage) {
    const vask_test::image im = vask_test::make_image(vask_test::image_kind::gradient, 19, 7);
    vask::pixel_translator t;
    t.init(vask_test::format_888(), nullptr, vask_test::format_565(), nullptr);
    std::vector<uint16_t> whole(19 * 7), rect(19 * 7);
    // No rectangle is passed here, yet the output must equal translate_rect over the full 19 x 7
    // area, rows packed at 19 x 2 bytes.
    t.translate_buffer(im.bytes(), im.stride(), reinterpret_cast<uint8_t*>(whole.data()), 19 * 2,
                       19 * 7);
    t.translate_rect(im.bytes(), im.stride(), {0, 0, 19, 7},
                     reinterpret_cast<uint8_t*>(rect.data()), 19 * 2);
    EXPECT_EQ(whole, rect);
}

// pixman's SRC composite from x8r8g8b8 to r5g6b5 truncates each channel:
// the 5-6-5 path must agree at every width and alignment of either end.
TEST(PixelTranslator, Sse2PathEqualsPixman) {
    std::mt19937 gen(11);
    const int32_t sw = 96, h = 3;
    std::vector<uint32_t> src(size_t(sw) * h);
    for (uint32_t& p : src)
        p = gen();
    pixman_image_t* ps = pixman_image_create_bits(PIXMAN_x8r8g8b8, sw, h, src.data(), sw * 4);
    vask::pixel_translator t;
    t.init(vask_test::format_888(), nullptr, vask_test::format_565(), nullptr);
    for (int32_t w : {1, 7, 8, 9, 15, 17, 31, 33, 63, 65}) {
        // Moving the source by 0 to 3 four-byte pixels and the destination by 0 to 7 two-byte
        // pixels covers each position that such pixels can have within a 16-byte SSE register.
        for (int32_t sx = 0; sx < 4; ++sx) {
            for (int32_t shift = 0; shift < 8; ++shift) {
                SCOPED_TRACE("w " + std::to_string(w) + " sx " + std::to_string(sx) + " dst +" +
                             std::to_string(shift));
                std::vector<uint16_t> want(size_t(w) * h + 8);
                // pixman wants row strides in multiples of four bytes, so odd widths get padding:
                // 7 pixels are 14 bytes, rounded up to 16. The eight spare elements of want cover
                // that extra pixel in each of the three rows.
                pixman_image_t* pd = pixman_image_create_bits(
                    PIXMAN_r5g6b5, w, h, reinterpret_cast<uint32_t*>(want.data()),
                    ((w * 2 + 3) / 4) * 4);
                pixman_image_composite32(PIXMAN_OP_SRC, ps, nullptr, pd, sx, 0, 0, 0, 0, 0, w, h);
                const int32_t pixman_stride = ((w * 2 + 3) / 4) * 4;
                // The 16 spare elements leave room for the largest shift of 7 pixels.
                std::vector<uint16_t> got_store(size_t(pixman_stride / 2) * h + 16);
                uint8_t* got = reinterpret_cast<uint8_t*>(got_store.data()) + 2 * shift;
                t.translate_rect(reinterpret_cast<const uint8_t*>(src.data()), sw * 4,
                                 {sx, 0, w, h}, got, pixman_stride);
                // The comparison spans the padding between rows too. Both buffers start zeroed, so
                // a conversion that writes past the end of a row is noticed, except after the last
                // row, where the compare stops at the last pixel.
                ASSERT_EQ(
                    std::memcmp(got, want.data(), size_t(pixman_stride) * (h - 1) + size_t(w) * 2),
                    0);
                pixman_image_unref(pd);
            }
        }
    }
    pixman_image_unref(ps);
    // The row routine on its own, at every alignment of a longer run.
    std::vector<uint16_t> direct(300), table(300);
    // Starts at element 1 and converts 250 of 300 elements. The whole vectors are compared, so a
    // write before or after the run would show up as a difference.
    vask::convert_888_to_565(src.data(), direct.data() + 1, 250);
    // The shifts move the top bits of each channel straight to their 5-6-5 place: red from bit 19
    // to 11, green from 10 to 5, blue from 3 to 0. The masks then drop the low bits.
    for (int i = 0; i < 250; ++i)
        table[i + 1] = static_cast<uint16_t>(((src[i] >> 8) & 0xF800) | ((src[i] >> 5) & 0x07E0) |
                                             ((src[i] >> 3) & 0x1F));
    EXPECT_EQ(direct, table);
}

TEST(ColorCube, LookupScalesLevelsAndSkipsIndicesOutside) {
    vask::ColorCube cube(6, 6, 6);
    EXPECT_EQ(cube.size(), 216u);
    EXPECT_EQ(cube.index(5, 0, 0), 180u);
    uint16_t r = 1, g = 1, b = 1;
    cube.lookup(215, r, g, b);
    EXPECT_EQ(r, 65535);
    EXPECT_EQ(g, 65535);
    EXPECT_EQ(b, 65535);
    // 216 is one past the last index. The three variables keep the white from the call before, so
    // a lookup that cleared or changed red would be seen.
    cube.lookup(216, r, g, b); // outside: untouched
    EXPECT_EQ(r, 65535);
    // With a table given, index() returns the table's entry for the cube position, so position 0
    // of this 2 x 2 x 2 cube yields 7.
    const uint32_t reversed[8] = {7, 6, 5, 4, 3, 2, 1, 0};
    vask::ColorCube given(2, 2, 2, reversed);
    EXPECT_EQ(given.index(0, 0, 0), 7u);
}

} // namespace
