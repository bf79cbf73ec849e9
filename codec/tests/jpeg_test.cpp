// JPEG rectangles: the marker scan, the flags that send header and tables
// once, the decoder's cache, and libjpeg-turbo's own tools as oracles:
// djpeg decodes our joined parts, and our decompressor equals djpeg on
// JPEGs that cjpeg made.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "codec/server/jpeg_compressor.h"
#include "codec/server/jpeg_encoder.h"
#include "codec/server/jpeg_markers.h"
#include "codec/testing/coder_rig.h"
#include "codec/testing/test_util.h"
#include "foundation/base/exception.h"
#include "foundation/testing/log_capture.h"

namespace {

using vask::Rect;
using vask_test::image;

// ---- files and the command-line tools ----------------------------------------

std::string temp_path(const std::string& name) {
    // The process id keeps test processes that run at the same time apart. Within one process the
    // names repeat, and djpeg() and cjpeg() delete their files before returning.
    return ::testing::TempDir() + "vask_jpeg_" + std::to_string(::getpid()) + "_" + name;
}

void write_file(const std::string& path, const std::string& bytes) {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a tool is started on it.
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// djpeg's RGB output for a JPEG.
image djpeg(const std::string& jpeg) {
    const std::string in = temp_path("in.jpg"), out = temp_path("out.ppm");
    write_file(in, jpeg);
    const std::string command = std::string(VASK_DJPEG) + " -ppm -outfile " + out + " " + in;
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    image decoded = vask_test::read_ppm(read_file(out));
    std::remove(in.c_str());
    std::remove(out.c_str());
    return decoded;
}

std::string cjpeg(const image& im, const std::string& options) {
    const std::string in = temp_path("in.ppm"), out = temp_path("out.jpg");
    write_file(in, vask_test::to_ppm(im));
    const std::string command =
        std::string(VASK_CJPEG) + " " + options + " -outfile " + out + " " + in;
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    const std::string jpeg = read_file(out);
    std::remove(in.c_str());
    std::remove(out.c_str());
    return jpeg;
}

// ---- the wire form -------------------------------------------------------------

struct jpeg_rect {
    Rect rect;
    int32_t encoding = 0;
    // Bit 1 brings a header for this rectangle alone, 2 a header to keep; 4 brings tables for this
    // rectangle alone, 8 tables to keep. A part with neither bit comes from the decoder's cache,
    // so 0 means that only the scan is sent.
    uint8_t flags = 0;
    std::string header;
    // Offset inside header of the frame's height, two bytes high byte first, with the width in the
    // next two. The decoder writes the size of the rectangle there.
    uint32_t sof = 0;
    std::string tables;
    std::string scan;
};

std::string read_part(vask::stream_in& in) {
    std::string s(in.read_compact_u32(), '\0');
    in.read_bytes(s.data(), s.size());
    return s;
}

jpeg_rect parse(const std::string& bytes) {
    netbuf b = netbuf::from_string(bytes);
    vask::stream_in_nb in(&b);
    jpeg_rect j;
    vask::read_rect_header(in, j.rect, j.encoding);
    if (j.encoding != vask::enc_jpeg) return j;
    j.flags = in.read_u8();
    if (j.flags & 3) {
        j.header = read_part(in);
        j.sof = in.read_compact_u32();
    }
    if (j.flags & 12) j.tables = read_part(in);
    j.scan = read_part(in);
    return j;
}

// The inverse of parse(), also for rectangles the encoder would not make. flags decides which
// parts are written, and a part without its bit is ignored; sof is written unchecked, so a test
// can send a bad one.
std::string payload(const Rect& r, uint8_t flags, const std::string& header, uint32_t sof,
                    const std::string& tables, const std::string& scan) {
    vask::stream_out_nb out;
    vask::write_rect_header(out, r, vask::enc_jpeg);
    out.write_u8(flags);
    if (flags & 3) {
        out.write_compact_u32(uint32_t(header.size()));
        out.write_bytes(header.data(), header.size());
        out.write_compact_u32(sof);
    }
    if (flags & 12) {
        out.write_compact_u32(uint32_t(tables.size()));
        out.write_bytes(tables.data(), tables.size());
    }
    out.write_compact_u32(uint32_t(scan.size()));
    out.write_bytes(scan.data(), scan.size());
    return out.take_buffer().to_string();
}

// A whole JPEG as a one-off rectangle, split where the encoder would split it.
std::string one_off(const Rect& r, const std::string& jpeg) {
    // The header is [0, tables), the tables are [tables, scan) and the scan runs to the end of the
    // file. The header starts at byte 0, so sof_height is also the offset inside the header.
    const vask::jpeg_marker_offsets at = vask::jpeg_scan_markers(netbuf::from_string(jpeg));
    return payload(r, 1 | 4, jpeg.substr(0, at.tables), at.sof_height,
                   jpeg.substr(at.tables, at.scan - at.tables), jpeg.substr(at.scan));
}

image as_rgb(const vask_test::memory_frame& f, const Rect& r) {
    image im{r.w, r.h, f.region(r)};
    // The decoder sets the top byte to 0xFF, while images from djpeg have 0 there; without the
    // mask no pixel would compare equal.
    for (uint32_t& p : im.pixels)
        p &= 0xFFFFFF;
    return im;
}

image crop(const image& im, const Rect& r) {
    image out{r.w, r.h, {}};
    for (int32_t y = r.y; y < r.y + r.h; ++y)
        for (int32_t x = r.x; x < r.x + r.w; ++x)
            out.pixels.push_back(im.pixels[size_t(y) * im.width + x]);
    return out;
}

// gtest builds a new fixture for each test, so the decoder's cache starts empty and then lives
// through every show() in that test.
struct JpegRect : ::testing::Test {
    image frame = vask_test::make_image(vask_test::image_kind::photo, 256, 192);
    vask::rect_decoder_state decoder;
    vask_test::memory_frame shown{256, 192};

    JpegRect() { decoder.frame = &shown; }

    // Encodes one rectangle with JPEG only; returns its bytes.
    std::string encode(vask_test::encoder_rig& rig, const Rect& r, int32_t quality) {
        // The rig remembers which header and tables it has sent, so the bytes of successive calls
        // on one rig must be shown in the order they were made.
        rig.context.quality = quality;
        rig.context.jpeg_only = 1;
        EXPECT_TRUE(vask::jpeg_encode_rect(rig.state, rig.context, r));
        return rig.take().to_string();
    }
    void show(const std::string& bytes) {
        netbuf b = netbuf::from_string(bytes);
        vask_test::decode_all(decoder, shown, b);
    }
};

TEST(JpegMarkers, MalformedInputsCarryTheLibraryTexts) {
    // Marker lengths count their own two bytes, so 1 is too short, and 16 promises more than the
    // two bytes that follow. A frame header with 3 components has length 8 + 3 * 3 = 17, not 12.
    // The last input ends the image before a scan.
    struct {
        std::string bytes;
        const char* text;
    } cases[] = {
        {std::string("\x00\xD8", 2), "Not a JPEG file"},
        {std::string("\xFF\xD8\xFF\xE0\x00\x01", 6), "Erroneous JPEG marker length"},
        {std::string("\xFF\xD8\xFF\xE0\x00\x10\x01\x02", 8), "Premature EOF in JPEG file"},
        {std::string("\xFF\xD8\xFF\xC0\x00\x0C\x08\x00\x10\x00\x10\x03", 12),
         "Bogus SOF marker length"},
        {std::string("\xFF\xD8\xFF\xD9", 4), "Premature EOF in JPEG file"},
    };
    for (const auto& c : cases) {
        try {
            vask::jpeg_scan_markers(netbuf::from_string(c.bytes));
            ADD_FAILURE() << c.text;
        } catch (const tarq::exception& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
    }
}

TEST(JpegMarkers, OffsetsAreTheSameOverAnyPieces) {
    const image im = vask_test::make_image(vask_test::image_kind::text, 40, 30);
    const std::string jpeg = cjpeg(im, "-quality 80");
    const vask::jpeg_marker_offsets at = vask::jpeg_scan_markers(netbuf::from_string(jpeg));
    EXPECT_EQ(uint8_t(jpeg[at.sof_height]) << 8 | uint8_t(jpeg[at.sof_height + 1]), 30);
    EXPECT_EQ(uint8_t(jpeg[at.sof_height + 2]) << 8 | uint8_t(jpeg[at.sof_height + 3]), 40);
    // The tables part begins at a Huffman table marker. Quantisation tables come earlier in these
    // files and so belong to the header, which is why a new quality needs a new header but not new
    // tables.
    EXPECT_EQ(jpeg.substr(at.tables, 2), "\xFF\xC4");
    EXPECT_EQ(jpeg.substr(at.scan, 2), "\xFF\xDA");
    netbuf pieces;
    for (char c : jpeg)
        pieces.append(netbuf::from_string(std::string(1, c)));
    const vask::jpeg_marker_offsets again = vask::jpeg_scan_markers(pieces);
    EXPECT_EQ(again.sof_height, at.sof_height);
    EXPECT_EQ(again.tables, at.tables);
    EXPECT_EQ(again.scan, at.scan);

    tarq_test::log_capture log;
    // Four bytes after the start marker are skipped with a warning, and the offsets past them move
    // by 4.
    const std::string garbage = jpeg.substr(0, 2) + "junk" + jpeg.substr(2);
    EXPECT_EQ(vask::jpeg_scan_markers(netbuf::from_string(garbage)).scan, at.scan + 4);
    EXPECT_TRUE(log.has("jpeg_dbg: Warning: garbage data found in JPEG file"));
}

TEST_F(JpegRect, HeaderAndTablesCrossTheWireOnce) {
    vask_test::encoder_rig rig(frame, vask_test::format_888());
    const Rect small_a{0, 0, 20, 20}, small_b{100, 50, 16, 24}, big{30, 60, 40, 40};
    // The 20 x 20 and 16 x 24 rectangles share tables the client keeps, while 40 x 40 sends its
    // own with bit 4. In the last pair, big brings class 4's header to keep, and small_b uses it
    // together with the tables kept since the first step.
    struct {
        Rect rect;
        int32_t quality;
        uint8_t flags;
    } steps[] = {
        {small_a, 1, 2 + 8}, // header and the tables to keep
        {small_b, 1, 0},     // scan only: both cached parts, patched to 16 x 24
        {big, 1, 4},         // its own optimised tables, once
        {small_a, 2, 2},     // a new quality: a new header, the tables stay
        {big, 4, 2 + 4},     {small_b, 4, 0},
    };
    // What the client holds, to join each JPEG as djpeg would see it.
    std::string held_header, held_tables;
    uint32_t held_sof = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(std::to_string(s.rect.w) + "x" + std::to_string(s.rect.h) + " class " +
                     std::to_string(s.quality));
        const std::string bytes = encode(rig, s.rect, s.quality);
        const jpeg_rect j = parse(bytes);
        EXPECT_EQ(j.encoding, vask::enc_jpeg);
        EXPECT_EQ(j.flags, s.flags);
        std::string header = (j.flags & 3) ? j.header : held_header;
        const uint32_t sof = (j.flags & 3) ? j.sof : held_sof;
        const std::string tables = (j.flags & 12) ? j.tables : held_tables;
        // Parts marked for one rectangle are not held: big's tables in the third step must leave
        // those of the first in place for small_b at the end.
        if ((j.flags & 3) == 2) held_header = header, held_sof = sof;
        if ((j.flags & 12) == 8) held_tables = tables;
        // A held header still has the size of the rectangle it came with. For 16 x 24 the four
        // bytes become 00 18 00 10, which the decoder must do for itself.
        header[sof] = char(s.rect.h >> 8), header[sof + 1] = char(s.rect.h);
        header[sof + 2] = char(s.rect.w >> 8), header[sof + 3] = char(s.rect.w);
        show(bytes);
        EXPECT_EQ(as_rgb(shown, s.rect).pixels, djpeg(header + tables + j.scan).pixels);
        // Guards against both decoders agreeing on a wrong picture.
        EXPECT_GT(vask_test::psnr(as_rgb(shown, s.rect), crop(frame, s.rect)), 15.0);
    }
    // small_b reaches x = 100 + 16 = 116 and big reaches y = 60 + 40 = 100.
    EXPECT_EQ(rig.context.lossy_unmarked.bounding_rect(), (Rect{0, 0, 116, 100}));
    EXPECT_FALSE(rig.context.lossy_marked.has_rects());
    EXPECT_EQ(rig.state.rects_written, 6u);
}

// The joined parts are a JPEG that djpeg decodes, above a floor per class,
// and our decompressor gives djpeg's pixels.
TEST_F(JpegRect, DjpegDecodesTheJoinedPartsAboveAFloorPerClass) {
    // Measured on this picture: 33.7, 29.0, 29.0, 24.0 and 21.8 dB.
    const double floors[] = {0, 32.0, 27.5, 27.5, 22.5, 20.5, 20.5, 20.5};
    // floors is indexed by class, so entry 0 only fills the place. The floors lie 1.3 to 1.7 dB
    // under the measured values.
    for (int32_t quality = 1; quality <= 7; ++quality) {
        SCOPED_TRACE("class " + std::to_string(quality));
        vask_test::encoder_rig rig(frame, vask_test::format_888());
        const Rect r{0, 0, 256, 192};
        const std::string bytes = encode(rig, r, quality);
        const jpeg_rect j = parse(bytes);
        const image theirs = djpeg(j.header + j.tables + j.scan);
        ASSERT_EQ(theirs.width, 256);
        EXPECT_GT(vask_test::psnr(theirs, frame), floors[quality]);
        show(bytes);
        EXPECT_EQ(as_rgb(shown, r).pixels, theirs.pixels);
    }
}

TEST_F(JpegRect, OurDecompressorEqualsDjpegOnCjpegFiles) {
    const char* options[] = {"-quality 75", "-quality 95 -sample 1x1", "-quality 30 -optimize",
                             "-quality 60 -restart 1", "-quality 70 -progressive"};
    // 99 x 61 fills no whole number of 8 x 8 blocks, so the padded edges are tested too. The
    // position 3,5 catches a decoder that writes from the frame's corner.
    for (vask_test::image_kind kind : {vask_test::image_kind::photo, vask_test::image_kind::text}) {
        const image im = vask_test::make_image(kind, 99, 61);
        for (const char* o : options) {
            SCOPED_TRACE(std::string(vask_test::image_kind_name(kind)) + " " + o);
            const std::string jpeg = cjpeg(im, o);
            show(one_off({3, 5, 99, 61}, jpeg));
            EXPECT_EQ(as_rgb(shown, {3, 5, 99, 61}).pixels, djpeg(jpeg).pixels);
            EXPECT_EQ(shown.region({3, 5, 1, 1})[0] >> 24, 0xFFu);
        }
    }
}

TEST_F(JpegRect, HeaderOffsetsAreCheckedPerBuffer) {
    const image im = vask_test::make_image(vask_test::image_kind::photo, 24, 16);
    const std::string jpeg = cjpeg(im, "-quality 80");
    const vask::jpeg_marker_offsets at = vask::jpeg_scan_markers(netbuf::from_string(jpeg));
    const std::string header = jpeg.substr(0, at.tables),
                      tables = jpeg.substr(at.tables, at.scan - at.tables),
                      scan = jpeg.substr(at.scan);
    // The same header with a comment before its frame: longer, offset later.
    const std::string comment("\xFF\xFE\x00\x06"
                              "abcd",
                              8);
    // The comment segment is 8 bytes, its length of 6 counting the two length bytes and abcd. It
    // goes in after the two-byte start marker, so the size moves from sof_height to sof_height +
    // 8.
    const std::string longer = header.substr(0, 2) + comment + header.substr(2);
    const Rect r{0, 0, 24, 16};

    // Four bytes are patched, so the last offset that fits is size - 4; size - 3 would write one
    // byte past the end. Offset 1 would overwrite the second byte of the start marker.
    for (uint32_t bad : {1u, uint32_t(header.size()) - 3}) {
        try {
            show(payload(r, 1 | 4, header, bad, tables, scan));
            ADD_FAILURE() << bad;
        } catch (const tarq::exception& e) {
            EXPECT_STREQ(e.what(), "JPEG decode failed - invalid header offset");
        }
    }
    // Cached: the long header. Then a short one-off header with its own
    // offset. Then the cached one again: patched at its own offset.
    show(payload(r, 2 | 8, longer, at.sof_height + 8, tables, scan));
    show(payload(r, 1, header, at.sof_height, "", scan));
    // With one offset shared by both headers, the size would land 8 bytes too early in the longer
    // one and spoil it.
    show(payload(r, 0, "", 0, "", scan));
    EXPECT_EQ(as_rgb(shown, r).pixels, djpeg(jpeg).pixels);
}

TEST_F(JpegRect, NothingIsCachedFromAnIncompleteRectangle) {
    const image im = vask_test::make_image(vask_test::image_kind::photo, 24, 16);
    const std::string jpeg = cjpeg(im, "-quality 80");
    const vask::jpeg_marker_offsets at = vask::jpeg_scan_markers(netbuf::from_string(jpeg));
    const Rect r{0, 0, 24, 16};
    const std::string whole =
        payload(r, 2 | 8, jpeg.substr(0, at.tables), at.sof_height,
                jpeg.substr(at.tables, at.scan - at.tables), jpeg.substr(at.scan));
    // One byte short: header and tables have arrived in full, yet they may not be kept until the
    // scan has too.
    EXPECT_THROW(show(whole.substr(0, whole.size() - 1)), vask::incomplete);

    tarq_test::log_capture log;
    try {
        // A scan alone fails here because the cache is still empty. The exception text is general;
        // the reason is in the log.
        show(payload(r, 0, "", 0, "", jpeg.substr(at.scan)));
        ADD_FAILURE() << "decoded without a header";
    } catch (const tarq::exception& e) {
        EXPECT_STREQ(e.what(), "JPEG decode failed");
    }
    EXPECT_TRUE(log.has("jpeg: decode failed - missing header"));
    show(whole);
    show(payload({0, 0, 24, 16}, 0, "", 0, "", jpeg.substr(at.scan)));
    EXPECT_EQ(as_rgb(shown, r).pixels, djpeg(jpeg).pixels);
}

TEST_F(JpegRect, SixteenBitFramesStillGetJpeg) {
    // Used only for its translator, which turns the 32-bit picture into 16-bit pixels. A row is
    // 256 * 2 = 512 bytes.
    vask_test::encoder_rig full(frame, vask_test::format_565());
    std::vector<uint16_t> frame16(frame.pixels.size());
    full.translator.translate_rect(frame.bytes(), frame.stride(), {0, 0, 256, 192},
                                   reinterpret_cast<uint8_t*>(frame16.data()), 512);
    image holder{256, 192, {}};
    vask_test::encoder_rig rig(holder, vask_test::format_888(), vask_test::format_565());
    rig.context.data = reinterpret_cast<const uint8_t*>(frame16.data());
    rig.context.stride = 512;
    rig.context.frame_size = {256, 192};
    const std::string bytes = encode(rig, {0, 0, 256, 192}, 1);
    EXPECT_EQ(parse(bytes).encoding, vask::enc_jpeg);
    show(bytes);
    EXPECT_GT(vask_test::psnr(as_rgb(shown, {0, 0, 256, 192}), frame), 28.0);
}

TEST_F(JpegRect, ZrleGoesOutWhenItIsNotMuchLarger) {
    const image solid = vask_test::make_image(vask_test::image_kind::solid, 256, 192);
    vask_test::encoder_rig rig(solid, vask_test::format_888());
    rig.context.quality = 1;
    // Called directly, since encode() would set jpeg_only and rule ZRLE out.
    EXPECT_TRUE(vask::jpeg_encode_rect(rig.state, rig.context, {0, 0, 40, 10}));
    EXPECT_EQ(parse(rig.take().to_string()).encoding, vask::enc_zrle);
    // The JPEG state exists although ZRLE was sent. last_key and tables_sent must then stay unset,
    // or a later JPEG would leave out parts the client never got.
    ASSERT_TRUE(rig.state.jpeg);
    EXPECT_EQ(rig.state.jpeg->last_key, -1);
    EXPECT_FALSE(rig.state.jpeg->tables_sent);
    EXPECT_TRUE(rig.context.lossy_marked.has_rects());

    // No JPEG at class 0, or for an 8-bit client.
    rig.context.quality = 0;
    EXPECT_TRUE(vask::jpeg_encode_rect(rig.state, rig.context, {0, 0, 40, 10}));
    EXPECT_EQ(parse(rig.take().to_string()).encoding, vask::enc_zrle);
    vask_test::encoder_rig eight(frame, vask_test::format_233());
    eight.context.quality = 1;
    EXPECT_TRUE(vask::jpeg_encode_rect(eight.state, eight.context, {0, 0, 40, 10}));
    EXPECT_EQ(parse(eight.take().to_string()).encoding, vask::enc_zrle);
}

} // namespace
