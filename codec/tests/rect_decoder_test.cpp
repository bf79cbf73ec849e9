// Raw and ZRLE rectangle decoding: pixel conversions, chunking, waiting for
// incomplete rectangles, and payloads that must fail without drawing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/common/stream/zlib_stream.h"
#include "codec/testing/coder_rig.h"
#include "foundation/base/exception.h"

namespace {

using vask::Rect;
using bytes = std::vector<uint8_t>;

// Header and pixel bytes follow each other directly, with no length field: the decoder has to work
// out the byte count from the rectangle and the current pixel format.
netbuf raw_message(const Rect& r, const bytes& pixels) {
    vask::stream_out_nb out;
    vask::write_rect_header(out, r, vask::enc_raw);
    out.write_bytes(pixels.data(), pixels.size());
    return out.take_buffer();
}

// A ZRLE rectangle whose tile data is `tiles`, deflated by `z`.
netbuf zrle_message(const Rect& r, const bytes& tiles, tarq::refc_obj<vask::stream_compress>& z) {
    // z is taken by reference because successive messages can belong to one deflate stream.
    // Passing the same compressor again continues that stream, and a new one starts afresh.
    vask::zip_writer zip(z);
    zip.write(netbuf::from_string(std::string(tiles.begin(), tiles.end())));
    // The flush must come before the size is read, since the deflater may still hold back data.
    // The length field counts compressed bytes, not tile bytes.
    zip.flush();
    vask::stream_out_nb out;
    vask::write_rect_header(out, r, vask::enc_zrle);
    out.write_u32(static_cast<uint32_t>(zip.output().size()));
    out.write_netbuf(zip.output());
    return out.take_buffer();
}

// Ties a decoder state to a 64 x 64 frame in memory. The compressor lives as long as the state, so
// both ends of the ZRLE stream stay in step across several messages in one test.
struct RectDecoder : ::testing::Test {
    vask::rect_decoder_state state;
    vask_test::memory_frame frame{64, 64};
    tarq::refc_obj<vask::stream_compress> compressor;

    RectDecoder() { state.frame = &frame; }
    void decode(netbuf message) { vask_test::decode_all(state, frame, message); }
};

TEST_F(RectDecoder, SixteenBitPixelsWidenTheirTopBits) {
    state.format = vask_test::format_565();
    // Pixels arrive low byte first, so 0x00 0xF8 is 0xF800, pure red. Its 5-bit 31 must become a
    // full 255 rather than 248, and the top byte is always set to 0xFF.
    decode(raw_message({0, 0, 3, 1}, {0xFF, 0xFF, 0x00, 0x00, 0x00, 0xF8}));
    EXPECT_EQ(frame.region({0, 0, 3, 1}),
              (std::vector<uint32_t>{0xFFFFFFFF, 0xFF000000, 0xFFFF0000}));
}

TEST_F(RectDecoder, RawIsStoredInChunksOfAboutSixteenThousandPixels) {
    vask_test::memory_frame tall(100, 300);
    state.frame = &tall;
    netbuf m = raw_message({0, 0, 100, 300}, bytes(100 * 300 * 4, 7));
    vask_test::decode_all(state, tall, m);
    // 163 rows of 100 pixels are 16,300; the remaining 137 rows form the second chunk. Chunks
    // consist of whole rows.
    EXPECT_EQ(tall.puts, (std::vector<Rect>{{0, 0, 100, 163}, {0, 163, 100, 137}}));

    // Wider than a chunk: still one row at a time.
    state.format = vask_test::format_233();
    vask_test::memory_frame wide(20000, 2);
    netbuf w = raw_message({0, 0, 20000, 2}, bytes(40000, 1));
    vask_test::decode_all(state, wide, w);
    EXPECT_EQ(wide.puts, (std::vector<Rect>{{0, 0, 20000, 1}, {0, 1, 20000, 1}}));
}

TEST_F(RectDecoder, IncompleteRectanglesWaitAndLeaveNothingBehind) {
    const bytes pixels(8 * 8 * 4, 0x40);
    netbuf whole = raw_message({0, 0, 8, 8}, pixels);
    // One byte short is enough to make the rectangle wait: nothing may be drawn until its data is
    // complete.
    netbuf part = netbuf::slice(whole, 0, whole.size() - 1);
    EXPECT_THROW(decode(part), vask::incomplete);
    EXPECT_TRUE(frame.puts.empty());
    decode(whole);
    EXPECT_EQ(frame.region({7, 7, 1, 1})[0], 0xFF404040u);

    // ZRLE: parsed again from its header once the block is there; the
    // connection's inflate stream sees the block only once.
    bytes tiles = {0};
    // After the leading 0, which marks a raw tile, each pixel takes three bytes, lowest first.
    // Pixel 65 gets 0x41, 0x01, 0x80 and so decodes to 0xFF800141.
    for (int i = 0; i < 64 * 64; ++i)
        tiles.insert(tiles.end(), {uint8_t(i), uint8_t(i >> 6), 0x80});
    netbuf zrle = zrle_message({0, 0, 64, 64}, tiles, compressor);
    // The cuts fall inside the rectangle header, right after its 12 bytes where the length is due,
    // and one byte before the end of the block.
    for (std::size_t cut : {std::size_t{3}, std::size_t{12}, zrle.size() - 1}) {
        netbuf prefix = netbuf::slice(zrle, 0, cut);
        EXPECT_THROW(decode(prefix), vask::incomplete);
    }
    decode(zrle);
    EXPECT_EQ(frame.region({1, 1, 1, 1})[0], 0xFF800141u); // pixel 65
    // A leading 1 marks a tile of one colour. Its data continues the earlier deflate stream, so it
    // decodes only if the failed attempts fed nothing to the inflater.
    netbuf again = zrle_message({0, 0, 64, 64}, {1, 0x11, 0x22, 0x33}, compressor);
    decode(again); // the shared stream is still in step
    EXPECT_EQ(frame.region({63, 63, 1, 1})[0], 0xFF332211u);
}

TEST_F(RectDecoder, PaletteRunLengthsSumWhileBytesAre255) {
    // Palette RLE with two colours: 0x81 255 3 is 259 pixels of entry 1,
    // then entry 0 for the rest of the tile.
    bytes tiles = {130, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x81, 255, 3, 0x80};
    // A run's length is one more than the sum of its bytes, hence the extra minus 1. Here rest
    // starts at 3836, giving fifteen bytes of 255 and a final 11. The final byte below 255 is what
    // ends the run, so it would be needed even if it were 0.
    for (uint32_t rest = 4096 - 259 - 1;; rest -= 255) {
        if (rest < 255) {
            tiles.push_back(uint8_t(rest));
            break;
        }
        tiles.push_back(255);
    }
    decode(zrle_message({0, 0, 64, 64}, tiles, compressor));
    const std::vector<uint32_t> px = frame.region({0, 0, 64, 64});
    EXPECT_EQ(px[258], 0xFFFFFFFFu);
    EXPECT_EQ(px[259], 0xFF000000u);
    EXPECT_EQ(px[4095], 0xFF000000u);
}

TEST_F(RectDecoder, MalformedPayloadsFailWithoutDrawing) {
    struct {
        const char* name;
        Rect rect;
        bytes tiles;
        const char* text;
    } cases[] = {
        {"palette run past the tile",
         {0, 0, 8, 8},
         {130, 1, 1, 1, 2, 2, 2, 0x81, 70},
         "ZRLE: run past end of tile"},
        {"plain run past the tile",
         {0, 0, 8, 8},
         {128, 1, 1, 1, 255, 255},
         "ZRLE: run past end of tile"},
        {"palette RLE index at the size",
         {0, 0, 8, 8},
         {130, 1, 1, 1, 2, 2, 2, 0x02},
         "ZRLE: palette index out of range"},
        {"packed index beyond the palette",
         {0, 0, 2, 1},
         {3, 1, 1, 1, 2, 2, 2, 3, 3, 3, 0xC0},
         "ZRLE: palette index out of range"},
        {"raw tile short of data", {0, 0, 8, 8}, {0, 1, 2, 3}, "no more data"},
        {"palette short of data", {0, 0, 8, 8}, {5, 1, 2}, "no more data"},
        {"rectangle outside the frame", {60, 60, 8, 8}, {1, 1, 1, 1}, "rect outside frame"},
    };
    // An 8 x 8 tile holds 64 pixels, so 0x81 70 asks for 71. With three colours, packed indices
    // have two bits, and 0xC0 starts with index 3 where 2 is the highest.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // State, frame and compressor are new for each case, so a stream broken by one payload
        // cannot affect the next.
        tarq::refc_obj<vask::stream_compress> z;
        vask::rect_decoder_state fresh;
        vask_test::memory_frame untouched(64, 64);
        fresh.frame = &untouched;
        netbuf m = zrle_message(c.rect, c.tiles, z);
        try {
            vask_test::decode_all(fresh, untouched, m);
            ADD_FAILURE() << "decoded";
        } catch (const tarq::exception& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
        EXPECT_TRUE(untouched.puts.empty());
        EXPECT_EQ(untouched.fills, 0);
    }
}

// A frame that claims a size it has no storage for: nothing may be drawn.
struct huge_frame final : vask::decode_frame {
    vask::Size size() const override { return {32768, 32768}; }
    void fill(const Rect&, uint32_t) override { ADD_FAILURE(); }
    void put(const Rect&, const uint32_t*, std::size_t) override { ADD_FAILURE(); }
};

TEST_F(RectDecoder, ByteCountsAreSixtyFourBit) {
    // 32,768 x 32,768 x 4 bytes is 2^32: a 32-bit count would ask for none.
    huge_frame big;
    netbuf empty;
    vask::stream_in_nb in(&empty);
    // The input is empty, so a byte count that wrapped to zero would look complete and go on to
    // draw. The full count makes the decoder wait instead.
    EXPECT_THROW(vask::decode_raw_rect(state, {0, 0, 32768, 32768}, in, big), vask::incomplete);
    EXPECT_THROW(vask::decode_raw_rect(state, {1, 0, 32768, 1}, in, big), tarq::exception);
}

TEST_F(RectDecoder, NoCurrentFrameIsTheNullReference) {
    state.frame = nullptr;
    netbuf m = zrle_message({0, 0, 1, 1}, {1, 0, 0, 0}, compressor);
    vask::stream_in_nb in(&m);
    Rect r;
    int32_t encoding = 0;
    // decode_zrle_rect expects the stream to stand behind the header, so the header is read first.
    // A null frame makes both decoders throw an int.
    vask::read_rect_header(in, r, encoding);
    EXPECT_THROW(vask::decode_zrle_rect(state, r, in), int);
    EXPECT_THROW(vask::decode_jpeg_rect(state, r, in), int);
}

} // namespace
