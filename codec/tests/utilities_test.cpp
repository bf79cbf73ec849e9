/*
 * Small helpers are checked here against fixed inputs: the debug mask, text conversion, a growable
 * byte buffer, pixel copies, rectangle arithmetic and the clocks. Several of them keep
 * process-wide state, namely the mask, the callback hook and the relative clock, so those tests
 * depend on order or put the state back when they finish. The pixel tests use four-byte pixels and
 * bit masks whose rows start on a byte boundary.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "codec/common/blit.h"
#include "codec/common/clock.h"
#include "codec/common/debug.h"
#include "codec/common/stream/mem_buf.h"
#include "codec/common/text.h"
#include "codec/testing/test_util.h"
#include "foundation/testing/log_capture.h"

using namespace vask;

// The only test of this program that reads the variable: the mask is read once per process.
TEST(DebugMask, ReadOnceFromTheEnvironment) {
    ::setenv("ZARN_VASK_DEBUG", "0x1004", 1);
    // Must exist before init_debug_mask runs, because the expected lines are logged during that
    // call.
    tarq_test::log_capture log;
    init_debug_mask();
    EXPECT_EQ(debug_mask, 0x1004u);
    EXPECT_TRUE(debug_on(debug_decoder));
    EXPECT_FALSE(debug_on(debug_encoder));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"vask_log: log: 0x1004", "vask_log: decoder",
                                                     "vask_log: clipboard"}));
    ::setenv("ZARN_VASK_DEBUG", "1", 1);
    // The variable now says 1, but a second call keeps the first mask.
    init_debug_mask();
    EXPECT_EQ(debug_mask, 0x1004u);
    ::unsetenv("ZARN_VASK_DEBUG");

    // Without a prefix the text is decimal: 4100 = 4096 + 4 = 0x1004.
    EXPECT_EQ(parse_debug_mask("4100"), 0x1004u);
    EXPECT_EQ(parse_debug_mask("0X2000000"), 0x2000000u);
    EXPECT_EQ(parse_debug_mask(""), 0u);
    EXPECT_EQ(parse_debug_mask("0x100000001"), 1u); // the low 32 bits
}

TEST(CallbackHook, StoresTheFunction) {
    // Holds only while no earlier test in the process leaves a hook set, which is why this one
    // ends by clearing it.
    EXPECT_EQ(callback_hook(), nullptr);
    auto nothing = [] {};
    set_callback_hook(nothing);
    EXPECT_EQ(callback_hook(), static_cast<callback_hook_fn>(nothing));
    set_callback_hook(nullptr);
}

TEST(Text, HexAndLatin1) {
    EXPECT_EQ(to_hex_string(0), "0");
    EXPECT_EQ(to_hex_string(0x1004), "1004");
    EXPECT_EQ(to_hex_string(0xFFFFFF77), "ffffff77");
    // The values sit on both sides of each edge: 127, 133, 154 and 160 to 255 are kept, while 0,
    // 128 to 132, 134 to 153, 155 to 159 and anything above 255 are left out without a substitute.
    const std::vector<uint32_t> in = {0,   'A', 127, 128, 132,  133, 134, 153,
                                      154, 155, 159, 160, 0xE9, 255, 256, 0x20AC};
    EXPECT_EQ(to_latin1_printable(in), std::string("A\x7f\x85\x9a\xa0\xe9\xff"));
}

TEST(MemBuf, ResizeReserveSwapAssign) {
    mem_buf a;
    EXPECT_EQ(a.size(), 0u);
    EXPECT_EQ(a.data(), nullptr);
    a.resize(100);
    std::memset(a.data(), 7, 100);
    uint8_t* block = a.data();
    a.resize(10);
    EXPECT_EQ(a.size(), 10u);
    EXPECT_EQ(a.data(), block); // shrinking keeps the block
    a.reserve(5);
    EXPECT_EQ(a.size(), 10u);
    // Unlike std::vector, reserve raises the size itself when the request is larger; the smaller
    // request above changes nothing.
    a.reserve(20);
    EXPECT_EQ(a.size(), 20u);

    mem_buf b;
    b.resize(3);
    std::memcpy(b.data(), "xyz", 3);
    a.assign(b);
    EXPECT_EQ(a.size(), 3u);
    EXPECT_EQ(std::memcmp(a.data(), "xyz", 3), 0);
    mem_buf c;
    c.swap(a);
    EXPECT_EQ(a.size(), 0u);
    EXPECT_EQ(c.size(), 3u);
    c.free();
    EXPECT_EQ(c.data(), nullptr);
    EXPECT_EQ(c.size(), 0u);
}

namespace {

// The stride is in bytes and x in pixels. Copying with memcpy avoids reading a uint32_t through a
// byte pointer.
uint32_t px(const std::vector<uint8_t>& frame, int stride, int x, int y) {
    uint32_t v;
    std::memcpy(&v, frame.data() + y * stride + x * 4, 4);
    return v;
}

} // namespace

TEST(Blit, CursorMaskNineWide) {
    // Row 0 keeps columns 0 and 8; row 1 keeps column 7 only.
    std::vector<uint8_t> pixels(9 * 2 * 4, 0xFF);
    // Nine columns need two mask bytes per row, highest bit first: 0x80 0x80 is columns 0 and 8,
    // 0x01 0x00 is column 7.
    const uint8_t mask[] = {0x80, 0x80, 0x01, 0x00};
    apply_cursor_mask({9, 2}, pixels.data(), mask);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 9; ++x) {
            const bool kept = (y == 0 && (x == 0 || x == 8)) || (y == 1 && x == 7);
            EXPECT_EQ(pixels[(y * 9 + x) * 4 + 3], kept ? 0xFF : 0x00) << x << "," << y;
            // Masked-out pixels lose only their alpha; the colour bytes stay as they were.
            EXPECT_EQ(pixels[(y * 9 + x) * 4], 0xFF);
        }
}

TEST(Blit, MaskedCopyAndBlend) {
    const int stride = 10 * 4;
    std::vector<uint8_t> frame(stride * 4, 0x10);
    std::vector<uint8_t> source(3 * 2 * 4);
    for (std::size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<uint8_t>(0x80 + i);

    const std::vector<uint8_t> before = frame;
    const uint8_t none[] = {0, 0};
    blit_masked(frame.data(), stride, {2, 1, 3, 2}, source.data(), 12, none);
    EXPECT_EQ(frame, before);

    const uint8_t some[] = {0xA0, 0x40}; // row 0: columns 0 and 2; row 1: column 1
    blit_masked(frame.data(), stride, {2, 1, 3, 2}, source.data(), 12, some);
    uint32_t s00, s02, s11;
    std::memcpy(&s00, source.data() + 0, 4);
    std::memcpy(&s02, source.data() + 8, 4);
    // Row 1, column 1 of a source with 12-byte rows: 12 + 4 = byte 16.
    std::memcpy(&s11, source.data() + 12 + 4, 4);
    EXPECT_EQ(px(frame, stride, 2, 1), s00);
    EXPECT_EQ(px(frame, stride, 4, 1), s02);
    EXPECT_EQ(px(frame, stride, 3, 2), s11);
    EXPECT_EQ(px(frame, stride, 3, 1), 0x10101010u);
    // 2 * 40 + 3 * 4 = byte 92.
    EXPECT_EQ(pixel_address(frame.data(), stride, {3, 2}), frame.data() + 2 * stride + 12);

    // Alpha 0 leaves (frame x 255) >> 8; alpha 255 gives (source x 255) >> 8; alpha is kept.
    std::vector<uint8_t> dst = {200, 100, 0, 77, 200, 100, 0, 77};
    const std::vector<uint8_t> src = {10, 20, 30, 0, 10, 20, 30, 255};
    blend_over(dst.data(), 8, {0, 0, 2, 1}, src.data(), 8);
    // 200 * 255 >> 8 is 199 and 10 * 255 >> 8 is 9, so even full alpha darkens by a step. The 77
    // is the destination's own alpha.
    EXPECT_EQ(dst, (std::vector<uint8_t>{199, 99, 0, 77, 9, 19, 29, 77}));
}

TEST(Rects, TouchAndClip) {
    Rect a{0, 0, 10, 10};
    // Sharing only an edge counts as touching: the result is true with width 0. Disjoint
    // rectangles give false and a size of -1 by -1.
    EXPECT_TRUE(rect_clip(a, {10, 0, 5, 5}));
    EXPECT_EQ(a, (Rect{10, 0, 0, 5}));
    Rect b{0, 0, 10, 10};
    EXPECT_FALSE(rect_clip(b, {20, 20, 5, 5}));
    EXPECT_EQ(b, (Rect{0, 0, -1, -1}));
    Rect c{-5, -5, 20, 20};
    EXPECT_TRUE(rect_clip(c, {0, 0, 10, 10}));
    EXPECT_EQ(c, (Rect{0, 0, 10, 10}));
    EXPECT_TRUE(rects_touch({0, 0, 10, 10}, {10, 10, 1, 1}));
    EXPECT_FALSE(rects_touch({0, 0, 10, 10}, {11, 0, 1, 1}));
    // The right edge, INT32_MAX + 9, does not fit in 32 bits, so the edges have to be computed in
    // a wider type.
    EXPECT_TRUE(rects_touch({INT32_MAX - 1, 0, 10, 10}, {INT32_MAX, 0, 1, 1}));
    EXPECT_EQ(rect_area({0, 0, 65535, 65535}), 65535ull * 65535ull);
    // A negative side gives area 0, so the -1 by -1 result of a failed clip counts as nothing.
    EXPECT_EQ(rect_area({0, 0, -1, 5}), 0u);
}

TEST(Clocks, MillisecondsFollowTheRelativeClock) {
    vask_test::fake_clock clock(777000);
    EXPECT_EQ(clock_ms(), 777000);
    clock.advance(1200);
    EXPECT_EQ(clock_ms(), 778200);
    // The microsecond clock is only held to being positive and not running backwards; its value is
    // not tied to the fake time.
    const int64_t a = clock_us(), b = clock_us();
    EXPECT_LE(a, b);
    EXPECT_GT(a, 0);
}
