// ZRLE against the standard RFB implementation, both ways: libvncserver's
// encoder output must decode to its own Raw pixels, and libvncclient must
// rebuild the client's pixels from our encoder's output.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec/server/zrle_encoder.h"
#include "codec/testing/coder_rig.h"

namespace {

using vask::PixelFormat;
using vask::Rect;
using vask_test::image;

// Owns the buffer the library fills. The destructor frees it on each way out of the scope,
// including the early return of a failed ASSERT. Calls given the same b add to it: two rectangles
// go in and two are decoded.
struct bytes_holder {
    vnc_bytes b{};
    ~bytes_holder() { vnc_bytes_free(&b); }
    // Copies the bytes, so the holder's own data can still be compared after the netbuf has been
    // decoded.
    netbuf to_netbuf() const {
        return netbuf::from_string(std::string(reinterpret_cast<const char*>(b.data), b.size));
    }
};

// For 300 by 200 the second rectangle is {100, 5, 150, 75}: inside the first, and with sides that
// are not multiples of the 64-pixel tile, so partial tiles occur too.
std::vector<Rect> test_rects(const image& frame) {
    return {{0, 0, frame.width, frame.height},
            {frame.width / 3, 5, frame.width / 2, frame.height / 3 + 9}};
}

TEST(VncOracle, LibVncServerZrleDecodesToItsRawPixels) {
    const PixelFormat formats[] = {vask_test::format_888(), vask_test::format_565(),
                                   vask_test::format_233()};
    for (vask_test::image_kind kind : vask_test::all_image_kinds) {
        const image frame = vask_test::make_image(kind, 300, 200);
        for (const PixelFormat& client : formats) {
            SCOPED_TRACE(std::string(vask_test::image_kind_name(kind)) + " at " +
                         std::to_string(client.bpp));
            const vnc_format f = vask_test::to_vnc(client);
            vnc_encoder* server =
                vnc_encoder_open(frame.pixels.data(), frame.width, frame.height, &f);
            ASSERT_NE(server, nullptr);
            bytes_holder zrle, raw;
            for (const Rect& r : test_rects(frame)) {
                // 16 and 0 are the RFB encoding numbers of ZRLE and Raw. Both are taken from the
                // same server and frame, so any difference after decoding comes from the ZRLE
                // path.
                ASSERT_EQ(vnc_encoder_rect(server, 16, r.x, r.y, r.w, r.h, &zrle.b), 0);
                ASSERT_EQ(vnc_encoder_rect(server, 0, r.x, r.y, r.w, r.h, &raw.b), 0);
            }
            vnc_encoder_close(server);

            // Each byte sequence needs its own state: the ZRLE rectangles share one zlib stream
            // that runs on from the first to the second. Format and palette must be equal, or the
            // two frames would differ for reasons unrelated to ZRLE.
            vask::rect_decoder_state zd, rd;
            zd.format = rd.format = client;
            vask_test::fill_palette(client, zd.palette);
            vask_test::fill_palette(client, rd.palette);
            vask_test::memory_frame from_zrle(frame.width, frame.height),
                from_raw(frame.width, frame.height);
            netbuf z = zrle.to_netbuf(), w = raw.to_netbuf();
            // Two decoded rectangles show that the second was found where the first ended; a wrong
            // length would derail it.
            EXPECT_EQ(vask_test::decode_all(zd, from_zrle, z).size(), 2u);
            EXPECT_EQ(vask_test::decode_all(rd, from_raw, w).size(), 2u);
            EXPECT_EQ(from_zrle.pixels, from_raw.pixels);

            // libvncserver translates as our tables do; our 5-6-5 path
            // truncates where it rounds.
            if (client.bpp == 16) continue;
            vask_test::encoder_rig rig(frame, client);
            netbuf ours = vask_test::raw_rect(rig, test_rects(frame)[0]);
            // The server's buffer holds both rectangles, the full frame first, so only its first
            // ours.size() bytes are compared.
            const std::string theirs(reinterpret_cast<const char*>(raw.b.data), ours.size());
            // Comparing inside EXPECT_TRUE keeps a mismatch from printing hundreds of kilobytes of
            // pixels.
            EXPECT_TRUE(ours.to_string() == theirs);
        }
    }
}

// Colour bits only: libvncclient reads a 3-byte CPIXEL as a whole word and
// leaves the next pixel's byte in the unused one.
bool same_colours(const PixelFormat& pf, const unsigned char* got,
                  const std::vector<uint8_t>& want) {
    const uint32_t bytes = pf.bpp / 8;
    // For 8-bit colours at shifts 16, 8 and 0 the mask is 0xFFFFFF, which leaves out the top byte;
    // for 5-6-5 it is 0xFFFF.
    const uint32_t mask =
        pf.red.max << pf.red.shift | pf.green.max << pf.green.shift | pf.blue.max << pf.blue.shift;
    // The length comes from want alone, so got must hold at least as many bytes, in whole pixels
    // of the same format.
    for (size_t i = 0; i < want.size(); i += bytes) {
        // Zeroed for each pixel because the copy fills only one or two bytes of the word for 8-bit
        // and 16-bit formats.
        uint32_t a = 0, b = 0;
        std::memcpy(&a, got + i, bytes);
        std::memcpy(&b, want.data() + i, bytes);
        // The mask is written in terms of pixel values, so big-endian pixels are turned round
        // before it is applied.
        if (pf.big_endian && bytes == 4) a = __builtin_bswap32(a), b = __builtin_bswap32(b);
        if (pf.big_endian && bytes == 2)
            a = __builtin_bswap16(uint16_t(a)), b = __builtin_bswap16(uint16_t(b));
        if ((a & mask) != (b & mask)) {
            ADD_FAILURE() << "pixel " << i / bytes << ": " << std::hex << a << " for " << b;
            // Stops at the first difference, so a broken frame gives one message and not one per
            // pixel.
            return false;
        }
    }
    return true;
}

// 32-bit big-endian clients are left out: libvncclient reads their 3-byte
// CPIXELs in host byte order.
TEST(VncOracle, LibVncClientDecodesOurZrle) {
    struct {
        const char* name;
        PixelFormat format;
    } formats[] = {
        {"32-bit, low three bytes", vask_test::format_888()},
        {"32-bit, high three bytes",
         vask_test::make_format(32, 24, false, 255, 255, 255, 24, 16, 8)},
        {"32-bit, four bytes", vask_test::make_format(32, 32, false, 255, 255, 255, 24, 8, 0)},
        {"16-bit 5-6-5", vask_test::format_565()},
        {"16-bit 5-6-5 big-endian", vask_test::make_format(16, 16, true, 31, 63, 31, 11, 5, 0)},
        {"8-bit 2-3-3", vask_test::format_233()},
    };
    for (vask_test::image_kind kind : vask_test::all_image_kinds) {
        const image frame = vask_test::make_image(kind, 300, 200);
        for (const auto& f : formats) {
            SCOPED_TRACE(std::string(vask_test::image_kind_name(kind)) + ", " + f.name);
            // A new rig for each format starts a new zlib stream, matching the new client opened
            // below.
            vask_test::encoder_rig rig(frame, f.format);
            const std::vector<Rect> rects = test_rects(frame);
            // The second rectangle first, so the whole frame ends on top.
            vask::write_update_header(rig.out, false, 2);
            // The smaller rectangle is painted over later, but it still counts: the client must
            // inflate it correctly to stay in step with the stream for the next one.
            EXPECT_TRUE(vask::zrle_send_rect(rig.state, rig.context, rects[1]));
            EXPECT_TRUE(vask::zrle_send_rect(rig.state, rig.context, rects[0]));
            const std::string message = rig.take().to_string();

            const vnc_format vf = vask_test::to_vnc(f.format);
            vnc_decoder* client = vnc_decoder_open(frame.width, frame.height, &vf);
            ASSERT_NE(client, nullptr);
            // The message must hold exactly the two rectangles its header announces, since the
            // client is handed the whole of it in one call.
            EXPECT_EQ(vnc_decoder_message(client,
                                          reinterpret_cast<const unsigned char*>(message.data()),
                                          message.size()),
                      0);
            // Only the full rectangle is needed as the reference, because it is the last one
            // drawn.
            const std::vector<uint8_t> want = vask_test::client_pixels(rig, rects[0]);
            // The frame belongs to the client, so it is compared before the client is closed.
            EXPECT_TRUE(same_colours(f.format, vnc_decoder_frame(client), want));
            vnc_decoder_close(client);
        }
    }
}

} // namespace
