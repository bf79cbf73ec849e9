// The ZRLE encoder: tile forms chosen by byte estimate, CPIXEL forms, the
// byte budget, wide rectangles, and bit-exact round trips of the corpus
// through the decoder at 8, 16 and 32 bits per pixel.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/server/zrle_encoder.h"
#include "codec/testing/coder_rig.h"
#include "foundation/base/exception.h"

namespace {

using vask::Rect;
using vask_test::encoder_rig;
using vask_test::image;

// Returns the tile bytes before zlib. The rectangle is passed by value because zrle_encode_rect
// may lower its height, and the callers here compare only bytes.
std::vector<uint8_t> rle_bytes(encoder_rig& rig, Rect rect) {
    netbuf out;
    EXPECT_TRUE(vask::zrle_encode_rect(rig.state, rig.context, rect, out));
    const std::string s = out.to_string();
    return std::vector<uint8_t>(s.begin(), s.end());
}

// The list must hold 64 * 64 = 4,096 pixels, one full tile.
image tile_of(std::vector<uint32_t> pixels) {
    return image{64, 64, std::move(pixels)};
}

TEST(ZrleEncoder, TileFormsFollowTheByteEstimates) {
    std::vector<uint32_t> checker(4096), many_runs(4096), no_runs(4096), run_256(4096);
    for (uint32_t i = 0; i < 4096; ++i) {
        // Neighbours differ both across and down, so row 0 starts 0, 1, 0, 1 and packs to 0x55.
        checker[i] = ((i % 64 + i / 64) & 1) ? 0xFFFFFF : 0x000000;
        // 205 runs of up to 20 pixels in 200 colours, too many for a ZRLE palette, which ends at
        // 127. Plain RLE needs about 205 * 4 = 820 bytes against 12,288 raw.
        many_runs[i] = (i / 20 % 200) * 0x010203u;
        // Each pixel differs from the next, so RLE would cost 4 bytes per pixel and raw costs 3.
        no_runs[i] = (i % 200) * 0x010203u;
        // A run is stored as its length less one, in bytes that add up and end at the first one
        // below 255: 256 becomes 255, 0. The short runs after it keep the tile in plain RLE form.
        run_256[i] = i < 256 ? 0xABCDEFu : ((i - 256) / 19 % 200) * 0x010203u;
    }
    struct {
        const char* name;
        image frame;
        vask::PixelFormat client;
        std::vector<uint8_t> head; // the first bytes of the tile
        std::size_t size;          // 0: not checked
    } cases[] = {
        {"solid at 8 bits",
         tile_of(std::vector<uint32_t>(4096, 0xFFFFFF)),
         vask_test::format_233(),
         {1, 0xFF},
         2},
        {"two-colour checkerboard: 1-bit packed",
         tile_of(checker),
         vask_test::format_888(),
         {2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x55},
         1 + 6 + 64 * 8},
        {"200 colours in long runs: plain RLE",
         tile_of(many_runs),
         vask_test::format_888(),
         {128},
         0},
        {"200 colours without runs: raw",
         tile_of(no_runs),
         vask_test::format_888(),
         {0},
         1 + 4096 * 3},
        {"a run of 256 in plain RLE: CPIXEL, 255, 0",
         tile_of(run_256),
         vask_test::format_888(),
         {128, 0xEF, 0xCD, 0xAB, 255, 0},
         0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig per case, so nothing the encoder keeps from one tile can affect the next.
        encoder_rig rig(c.frame, c.client);
        const std::vector<uint8_t> got = rle_bytes(rig, {0, 0, 64, 64});
        // Must stop the case when the tile is too short, because the next line copies head.size()
        // bytes from it.
        ASSERT_GE(got.size(), c.head.size());
        EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + c.head.size()), c.head);
        if (c.size) {
            EXPECT_EQ(got.size(), c.size);
        }
    }
}

TEST(ZrleEncoder, ThreeByteCpixelsTakeTheBytesTheColoursUse) {
    const image frame = tile_of(std::vector<uint32_t>(4096, 0x112233));
    // Shifts 16/8/0: the first three stored bytes; 24/16/8: the last three.
    encoder_rig low(frame, vask_test::format_888());
    // The leading 1 marks a tile of one colour. In memory the pixel is 33 22 11 00, and the unused
    // last byte is dropped.
    EXPECT_EQ(rle_bytes(low, {0, 0, 64, 64}), (std::vector<uint8_t>{1, 0x33, 0x22, 0x11}));
    encoder_rig high(frame, vask_test::make_format(32, 24, false, 255, 255, 255, 24, 16, 8));
    // Here the pixel is stored as 00 33 22 11 and the first byte is dropped, so the tile comes out
    // the same.
    EXPECT_EQ(rle_bytes(high, {0, 0, 64, 64}), (std::vector<uint8_t>{1, 0x33, 0x22, 0x11}));
    // Neither fits: all four bytes.
    encoder_rig whole(frame, vask_test::make_format(32, 32, false, 255, 255, 255, 24, 8, 0));
    // Red at shift 24 and green at 8 leave a gap in the third byte. No three bytes in a row hold
    // the colours, so the 0 is sent as well.
    EXPECT_EQ(rle_bytes(whole, {0, 0, 64, 64}), (std::vector<uint8_t>{1, 0x33, 0x22, 0, 0x11}));
}

TEST(ZrleEncoder, ByteBudgetCutsAfterARowOfTiles) {
    const image frame = vask_test::make_image(vask_test::image_kind::photo, 100, 1000);
    encoder_rig rig(frame, vask_test::format_888());
    // Any tile costs more than one byte, so the budget is spent within the first row of tiles.
    // That row is still finished, which means that a tiny budget makes progress.
    rig.context.budget = 1;
    Rect tall{0, 0, 100, 1000};
    netbuf rle;
    EXPECT_TRUE(vask::zrle_encode_rect(rig.state, rig.context, tall, rle)); // cut: go on
    // The encoder writes the height it covered back into the rectangle; the caller has to take the
    // remainder from there.
    EXPECT_EQ(tall.h, 64);
    // The budget running out with the last row: the rect is whole, stop.
    Rect one_row{0, 100, 100, 40};
    // The two budget results differ: true after a cut, with lines still to send, and false when
    // the rectangle was completed as the budget ran out.
    EXPECT_FALSE(vask::zrle_encode_rect(rig.state, rig.context, one_row, rle));
    EXPECT_EQ(one_row.h, 40);
    // Without a budget the 4 MiB bound holds a full 1000 lines.
    rig.context.budget = 0;
    Rect whole{0, 0, 100, 1000};
    EXPECT_TRUE(vask::zrle_encode_rect(rig.state, rig.context, whole, rle));
    EXPECT_EQ(whole.h, 1000);
}

TEST(ZrleEncoder, WideRectanglesGoOutAsStrips) {
    const image frame = vask_test::make_image(vask_test::image_kind::gradient, 65536, 2);
    encoder_rig rig(frame, vask_test::format_888());
    Rect wide{0, 0, 65536, 2};
    netbuf rle;
    // Two lines of 65,536 pixels at 3 bytes are only 393,216 bytes, far below 4 MiB, and the
    // rectangle is refused all the same. A small height does not make a wide rectangle acceptable.
    try {
        vask::zrle_encode_rect(rig.state, rig.context, wide, rle);
        ADD_FAILURE() << "no row check";
    } catch (const tarq::exception& e) {
        EXPECT_STREQ(e.what(), "ZRLE: not enough space for first line?");
    }
    EXPECT_TRUE(vask::zrle_row_fits(vask::zrle_max_strip_width(3), 3));
    // One tile more than the maximum width no longer fits, so the limit is exact to the tile.
    EXPECT_FALSE(vask::zrle_row_fits(vask::zrle_max_strip_width(3) + 64, 3));

    // The sending function takes the same rectangle and splits it, so callers need not check the
    // width first.
    EXPECT_TRUE(vask::zrle_send_rect(rig.state, rig.context, wide));
    EXPECT_GT(rig.state.rects_written, 1u);
    netbuf bytes = rig.take();
    vask_test::memory_frame decoded(65536, 2);
    vask::rect_decoder_state decoder;
    const std::vector<Rect> rects = vask_test::decode_all(decoder, decoded, bytes);
    // The strips are counted as separate rectangles, and the decoder must find exactly as many.
    EXPECT_EQ(rects.size(), rig.state.rects_written);
    for (size_t i = 0; i < frame.pixels.size(); ++i)
        ASSERT_EQ(decoded.pixels[i], frame.pixels[i] | 0xFF000000u) << i;
    EXPECT_EQ(rig.context.lossy_marked.bounding_rect(), wide);
}

TEST(ZrleEncoder, RectanglesOutsideTheFrameAreRefused) {
    const image frame = vask_test::make_image(vask_test::image_kind::solid, 64, 64);
    encoder_rig rig(frame, vask_test::format_888());
    // Each one crosses a different edge: 1 + 64 passes the right side, y is -1, and 60 + 8 = 68
    // passes the width of 64.
    for (Rect r : {Rect{1, 0, 64, 64}, Rect{0, -1, 8, 8}, Rect{60, 60, 8, 1}}) {
        netbuf rle;
        EXPECT_THROW(vask::zrle_encode_rect(rig.state, rig.context, r, rle), tarq::exception);
    }
    rig.context.dx = -10; // the frame is a monitor at (10, 0) of the desktop
    netbuf rle;
    // dx is added to desktop positions: 10 - 10 = 0 on the left and 74 - 10 = 64 on the right,
    // which just fits.
    Rect inside{10, 0, 64, 64};
    EXPECT_TRUE(vask::zrle_encode_rect(rig.state, rig.context, inside, rle));
    // A rectangle without width is accepted even far outside the frame, since it reads no pixels.
    Rect empty{500, 500, 0, 9};
    EXPECT_TRUE(vask::zrle_encode_rect(rig.state, rig.context, empty, rle));
}

// ZRLE decodes to exactly the pixels of the same rectangle sent as Raw.
TEST(ZrleEncoder, CorpusRoundTripsBitExactly) {
    const vask::PixelFormat formats[] = {vask_test::format_233(), vask_test::format_565(),
                                         vask_test::format_888()};
    for (vask_test::image_kind kind : vask_test::all_image_kinds) {
        const image frame = vask_test::make_image(kind, 200, 150);
        for (const vask::PixelFormat& client : formats) {
            SCOPED_TRACE(std::string(vask_test::image_kind_name(kind)) + " at " +
                         std::to_string(client.bpp));
            encoder_rig rig(frame, client);
            // The second rectangle is {5, 3, 107, 76}: it starts off the tile grid and ends in
            // partial tiles on both sides.
            const Rect rects[] = {{0, 0, frame.width, frame.height},
                                  {5, 3, frame.width / 2 + 7, frame.height / 2 + 1}};
            for (const Rect& r : rects)
                EXPECT_TRUE(vask::zrle_send_rect(rig.state, rig.context, r));
            netbuf zrle = rig.take();
            // The Raw copies are joined in the order the ZRLE ones were sent, because the
            // rectangles overlap and the later one ends on top.
            netbuf raw = vask_test::raw_rect(rig, rects[0]);
            raw.append(vask_test::raw_rect(rig, rects[1]));

            // Two states, so that the ZRLE stream and the Raw data do not share anything; both
            // need the client's format and palette.
            vask::rect_decoder_state zd, rd;
            zd.format = rd.format = client;
            vask_test::fill_palette(client, zd.palette);
            vask_test::fill_palette(client, rd.palette);
            vask_test::memory_frame from_zrle(frame.width, frame.height),
                from_raw(frame.width, frame.height);
            ASSERT_EQ(vask_test::decode_all(zd, from_zrle, zrle).size(), 2u);
            ASSERT_EQ(vask_test::decode_all(rd, from_raw, raw).size(), 2u);
            // For 8 and 16 bits the client's pixels are coarser than the source, so the reference
            // is the decoded Raw frame and not the original image.
            EXPECT_EQ(from_zrle.pixels, from_raw.pixels);
            EXPECT_EQ(rig.state.rects_written, 2u);
            // The second rectangle lies inside the first, so the bounds of the marked area equal
            // the first.
            EXPECT_EQ(rig.context.lossy_marked.bounding_rect(), rects[0]);
        }
    }
}

TEST(ZrleEncoder, TryRectRefusesWhatCostsMoreThanTheLimit) {
    const image frame = vask_test::make_image(vask_test::image_kind::photo, 128, 64);
    encoder_rig rig(frame, vask_test::format_888());
    EXPECT_FALSE(vask::zrle_try_rect(rig.state, rig.context, {0, 0, 128, 64}, 100));
    // A refusal leaves the output untouched, so the caller is free to send the area another way.
    EXPECT_EQ(rig.out.written(), 0u);
    // The same rectangle goes through on the same state once the limit is 1 MiB; its raw pixels
    // are only 128 * 64 * 3 = 24,576 bytes.
    EXPECT_TRUE(vask::zrle_try_rect(rig.state, rig.context, {0, 0, 128, 64}, 1 << 20));
    EXPECT_GT(rig.out.written(), 0u);
}

} // namespace
