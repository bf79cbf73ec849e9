// A standard RFB client (libvncclient) against the encoder with a scripted
// desktop: its framebuffer must show what the desktop shows.
#include <rfb/rfbclient.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "codec/common/messages.h"
#include "codec/server/encoder.h"
#include "codec/testing/fake_desktop_driver.h"
#include "codec/testing/tcp_test_owner.h"
#include "codec/testing/vnc_viewer.h"
#include "foundation/log/log.h"

namespace vask {
namespace {

using vask_test::fake_desktop_driver;
using vask_test::tcp_test_owner;

// Takes the variadic form libvncclient expects of a log function, so the one no-op serves both
// rfbClientLog and rfbClientErr.
void quiet(const char*, ...) {}

// What the callbacks have recorded for one client. The hotspot starts at -1 because 0 is a valid
// hotspot. default_copy has to be filled in before on_copy is installed, since on_copy calls it
// without a check.
struct seen {
    int copy_rects = 0;
    int cursor_w = 0, cursor_h = 0, hot_x = -1, hot_y = -1;
    std::string cut_text;
    GotCopyRectProc default_copy = nullptr;
};

// The function's own address is the client-data key, a value no other user of the client would
// pick. A client must have been given its seen under this same key before a callback runs, because
// the result is dereferenced unchecked.
seen& seen_of(rfbClient* c) {
    return *static_cast<seen*>(rfbClientGetClientData(c, reinterpret_cast<void*>(&seen_of)));
}

// Counts the rectangle, then hands it to libvncclient's own handler, which moves the pixels.
// Without that second step the framebuffer would keep the old block and the picture comparison
// would fail.
void on_copy(rfbClient* c, int sx, int sy, int w, int h, int dx, int dy) {
    ++seen_of(c).copy_rects;
    seen_of(c).default_copy(c, sx, sy, w, h, dx, dy);
}
// For a cursor shape x and y are the hotspot within the image, not a screen position. The last
// argument, the bytes per pixel, is not needed here.
void on_cursor(rfbClient* c, int x, int y, int w, int h, int) {
    seen& s = seen_of(c);
    s.cursor_w = w;
    s.cursor_h = h;
    s.hot_x = x;
    s.hot_y = y;
}
// Copies by length, so the text needs no terminator and bytes above 127 are kept as received.
void on_cut(rfbClient* c, const char* text, int len) {
    seen_of(c).cut_text.assign(text, static_cast<std::size_t>(len));
}

// The first two numbers go to rfbGetClient. The tolerance counts steps of a channel's own range,
// not of 0..255: one step of a 5-bit channel is about 8 in 255.
struct depth_case {
    const char* name;
    int bits_per_sample, bytes_per_pixel;
    uint32_t tolerance;
};

class rfb_client_test : public ::testing::TestWithParam<depth_case> {
  protected:
    // The driver factory is installed before the encoder is created, so the encoder gets this very
    // driver and the test can change the desktop under it. The connection comes last, once the
    // settings and callbacks are in place, so that no early message goes past them.
    void SetUp() override {
        rfbClientLog = rfbClientErr = quiet;
        if (std::getenv("VASK_TEST_LOG")) tarq::set_log_stderr_echo(true);
        driver = tarq::make_refc<fake_desktop_driver>(160, 120);
        // A step in x changes all three channels, so a shifted or misplaced block does not pass
        // for the right one. Pixel (1,1) is 0x010203 + 0x030100 = 0x040303. Larger sums spill into
        // the top byte, which the comparison masks away.
        driver->paint(Rect{0, 0, 160, 120},
                      [](int32_t x, int32_t y) { return uint32_t(x * 0x010203 + y * 0x030100); });
        auto d = driver;
        set_desktop_driver_factory(
            [d](const tarq::executor_pair&) { return tarq::refc_obj<desktop_driver>(d); });
        owner = tarq::make_refc<tcp_test_owner>();
        enc = encoder::create(owner);
        encoder_settings s;
        s.control_keyboard = s.control_mouse = s.control_clipboard = s.clipboard_accept =
            s.clipboard_notify = true;
        enc->set_settings(s);
        owner->serve(enc);

        client = rfbGetClient(GetParam().bits_per_sample, 3, GetParam().bytes_per_pixel);
        rfbClientSetClientData(client, reinterpret_cast<void*>(&seen_of), &state);
        // The library's handler has to be saved before the next line replaces it, or on_copy would
        // have nothing to forward to.
        state.default_copy = client->GotCopyRect;
        client->GotCopyRect = on_copy;
        client->GotCursorShape = on_cursor;
        client->GotXCutText = on_cut;
        ASSERT_TRUE(vask_test::connect_client(client, owner->port()));
    }
    // The viewer goes first, then the serving side, then the encoder. Clearing the factory at the
    // end keeps this test's driver from reaching the next test.
    void TearDown() override {
        if (client) vask_test::free_client(client);
        owner->finish();
        vask_test::release_when_idle(enc);
        set_desktop_driver_factory(nullptr);
    }

    bool pump_until(const std::function<bool()>& pred) {
        return vask_test::pump_until(client, pred);
    }

    // The client's framebuffer shows image (0x00RRGGBB pixels) within the depth's rounding.
    bool shows(const std::vector<uint8_t>& image, const Size& size) {
        // After a resize the viewer keeps its old size until the server announces the new one.
        // Returning false here makes the caller wait, and keeps the loop below from running past a
        // smaller framebuffer.
        if (client->width != size.w || client->height != size.h) return false;
        const rfbPixelFormat& f = client->format;
        const int bpp = f.bitsPerPixel / 8;
        const auto* px = reinterpret_cast<const uint32_t*>(image.data());
        for (int i = 0; i < size.w * size.h; ++i) {
            // Zeroed first because only bpp bytes are copied over it. A 1- or 2-byte pixel lands
            // in the low bytes of a little-endian host, where the shifts expect it.
            uint32_t v = 0;
            std::memcpy(&v, client->frameBuffer + i * bpp, static_cast<std::size_t>(bpp));
            const uint32_t want = px[i];
            // One row a channel: the wanted 8-bit value, then the shift and maximum the client's
            // pixel format gives it.
            const uint32_t channels[3][3] = {{want >> 16 & 255, f.redShift, f.redMax},
                                             {want >> 8 & 255, f.greenShift, f.greenMax},
                                             {want & 255, f.blueShift, f.blueMax}};
            for (const auto& [c, shift, max] : channels) {
                const uint32_t got = v >> shift & max;
                // Scales 0..255 to 0..max, rounded to nearest: 200 at max 31 gives (6200 + 127) /
                // 255 = 24. At max 255 the value is unchanged, which is why the 32-bit case can
                // demand equality.
                const uint32_t expect = (c * max + 127) / 255;
                // Subtracts the smaller from the larger because these are unsigned and a negative
                // difference would wrap to a huge one.
                if ((got > expect ? got - expect : expect - got) > GetParam().tolerance)
                    return false;
            }
        }
        return true;
    }
    bool shows_desktop() { return shows(driver->image(), driver->size()); }

    tarq::refc_obj<fake_desktop_driver> driver;
    tarq::refc_obj<tcp_test_owner> owner;
    tarq::refc_obj<encoder> enc;
    rfbClient* client = nullptr;
    // The client holds a pointer to this, so it has to outlive the client; TearDown frees the
    // client while the fixture still exists.
    seen state;
};

// The scenes share one connection and build on each other. Waiting for the picture to match after
// a change keeps it from being merged with the next one.
TEST_P(rfb_client_test, scenes) {
    // Static.
    ASSERT_TRUE(pump_until([&] { return shows_desktop(); }));

    // Typing: small rectangles one after another.
    for (int i = 0; i < 5; ++i) {
        // Each key is 7 pixels wide on an 8-pixel pitch: key 0 covers columns 10 to 16, key 1
        // columns 18 to 24, with one untouched column between them.
        driver->paint(Rect{10 + 8 * i, 20, 7, 12},
                      [i](int32_t, int32_t y) { return uint32_t(0x102030 * (i + 1) + y); });
        ASSERT_TRUE(pump_until([&] { return shows_desktop(); })) << "key " << i;
    }

    // Scrolling: the moved block goes as CopyRect.
    driver->scroll_up(16, 0x4080c0);
    ASSERT_TRUE(pump_until([&] { return shows_desktop(); }));
    // The picture would also match if the scrolled area had been sent as pixels; only the count
    // shows that a block was copied.
    EXPECT_GT(state.copy_rects, 0);

    // Clipboard both ways.
    driver->set_clipboard("from the desktop");
    // A one-pixel change gives the encoder a screen update to send along with the text. Cut text
    // without a screen change has its own test below.
    driver->paint(Rect{0, 0, 1, 1}, [](int32_t, int32_t) { return 0u; });
    ASSERT_TRUE(pump_until([&] { return state.cut_text == "from the desktop"; }));
    const char viewer_text[] = "from the viewer";
    // The length leaves out the terminating zero, so 15 bytes are sent. The cast is needed because
    // the library's parameter is not const.
    SendClientCutText(client, const_cast<char*>(viewer_text),
                      static_cast<int>(sizeof viewer_text - 1));
    EXPECT_TRUE(driver->wait_events([](const std::vector<std::string>& e) {
        return std::find(e.begin(), e.end(), "clipboard from the viewer") != e.end();
    }));

    // Keys and pointer events reach the driver.
    SendKeyEvent(client, 0x61, TRUE);
    SendKeyEvent(client, 0x61, FALSE);
    SendPointerEvent(client, 5, 6, 1);
    SendPointerEvent(client, 5, 6, 0);
    // Other events are filtered out and the rest compared as a whole list, so a lost, repeated or
    // reordered event fails. Key 0x61 appears as decimal 97.
    EXPECT_TRUE(driver->wait_events([](const std::vector<std::string>& e) {
        std::vector<std::string> input;
        for (const std::string& s : e)
            if (s.rfind("key", 0) == 0 || s.rfind("mouse", 0) == 0) input.push_back(s);
        return input == std::vector<std::string>{"key down 0 97", "key up 0 97", "mouse 1 5,6",
                                                 "mouse 0 5,6"};
    }));

    // Cursor shape, and the cursor drawn into the image where the local
    // pointer went: the viewer's own pointer is elsewhere and has been still
    // for more than 500 ms. (libvncclient does not know the vask CursorPos.)
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    driver->set_cursor(9, 7, 2, 3, 0xffff0000);
    driver->move_pointer(Point{150, 100});
    cursor_image c;
    // The expected picture is built from the cursor the driver reports, on a copy of the desktop
    // image, so the driver's own image stays without a cursor.
    driver->cursor(c);
    std::vector<uint8_t> with_cursor = driver->image();
    // The hotspot sits on the pointer, so the image starts that far up and left of it: a hotspot
    // of 2,3 would put the corner at 148,97.
    const Rect at{150 - c.hot_x, 100 - c.hot_y, c.w, c.h};
    auto* px = reinterpret_cast<uint32_t*>(with_cursor.data());
    const auto* cp = reinterpret_cast<const uint32_t*>(c.pixels.data());
    // One callback stores the width, height and hotspot together, so once the width matches the
    // other three can be checked without waiting.
    ASSERT_TRUE(pump_until([&] { return state.cursor_w == c.w; }));
    EXPECT_EQ(state.cursor_h, c.h);
    EXPECT_EQ(state.hot_x, c.hot_x);
    EXPECT_EQ(state.hot_y, c.hot_y);
    // Mask rows are padded to whole bytes, highest bit first. A 9-pixel row takes 2 bytes, and x =
    // 8 is bit 0x80 of the second. Pixels with a clear bit keep the desktop colour. The row stride
    // of 160 holds only until the resize below.
    for (int y = 0; y < c.h; ++y)
        for (int x = 0; x < c.w; ++x)
            if (c.mask.data()[y * ((c.w + 7) / 8) + x / 8] & (0x80 >> (x % 8)))
                px[(at.y + y) * 160 + at.x + x] = cp[y * c.w + x] & 0xffffff;
    EXPECT_TRUE(pump_until([&] { return shows(with_cursor, driver->size()); }));

    // A desktop-size change.
    driver->resize(96, 72);
    // Repaints the whole new area with a different gradient, so leftovers of the old picture
    // cannot match. The pointer was left at 150,100, outside 96 x 72, so the plain desktop is
    // expected.
    driver->paint(Rect{0, 0, 96, 72},
                  [](int32_t x, int32_t y) { return uint32_t(x * 0x020100 + y * 0x000102); });
    EXPECT_TRUE(pump_until([&] { return shows_desktop(); }));
}

// Full colour must match exactly. The coarser depths may differ by one step, which leaves room for
// the encoder to round otherwise than shows() does. The lambda puts the case's name into the
// test's name.
INSTANTIATE_TEST_SUITE_P(depths, rfb_client_test,
                         ::testing::Values(depth_case{"true_colour_32", 8, 4, 0},
                                           depth_case{"rgb_555", 5, 2, 1},
                                           depth_case{"bgr_233", 2, 1, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// One libvncclient viewer with a format and encodings of its own, over the
// same scripted desktop.
class standard_viewer_test : public ::testing::Test {
  protected:
    // Stops short of connecting: a test calls open() with the format and encodings it wants.
    // Keyboard and mouse control are left at their defaults.
    void SetUp() override {
        rfbClientLog = rfbClientErr = quiet;
        driver = tarq::make_refc<fake_desktop_driver>(160, 120);
        driver->paint(Rect{0, 0, 160, 120}, [](int32_t x, int32_t y) {
            return uint32_t(x * 0x010203 + y * 0x030100) & 0xffffff;
        });
        auto d = driver;
        set_desktop_driver_factory(
            [d](const tarq::executor_pair&) { return tarq::refc_obj<desktop_driver>(d); });
        owner = tarq::make_refc<tcp_test_owner>();
        enc = encoder::create(owner);
        encoder_settings s;
        s.control_clipboard = s.clipboard_accept = s.clipboard_notify = true;
        enc->set_settings(s);
        owner->serve(enc);
    }
    void TearDown() override {
        if (client) vask_test::free_client(client);
        owner->finish();
        vask_test::release_when_idle(enc);
        set_desktop_driver_factory(nullptr);
    }
    // Format and encodings must be set before rfbInitClient, which sends them to the server. The
    // encodings pointer is stored as it is, so the string has to outlive the client; the literals
    // passed here do.
    bool open(int bits_per_sample, int bytes_per_pixel, const char* encodings,
              bool palette = false) {
        client = rfbGetClient(bits_per_sample, 3, bytes_per_pixel);
        rfbClientSetClientData(client, reinterpret_cast<void*>(&seen_of), &state);
        client->GotXCutText = on_cut;
        client->format.trueColour = palette ? FALSE : TRUE;
        client->appData.encodingsString = encodings;
        // The client owns serverHost as a malloc'ed string and frees it later, so the old one is
        // released and the new one comes from strdup.
        std::free(client->serverHost);
        client->serverHost = strdup("127.0.0.1");
        client->serverPort = owner->port();
        return rfbInitClient(client, nullptr, nullptr);
    }
    // pump_until, reading SetColourMapEntries itself: libvncclient leaves
    // that message's bytes unread.
    bool pump_until(const std::function<bool()>& pred) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) return false;
            // WaitForMessage watches the socket, not the bytes the client has already buffered, so
            // waiting with data in the buffer could stall on a message that is already here.
            if (client->buffered == 0) {
                // The timeout is in microseconds, so 20 ms. A timeout only goes round the loop
                // again, which lets a predicate that depends on the clock come true on a silent
                // connection.
                const int n = WaitForMessage(client, 20000);
                if (n < 0) return false;
                if (n == 0) continue;
            }
            char type = 0;
            if (!ReadFromRFBServer(client, &type, 1)) return false;
            if (type == msg_colour_map) {
                unsigned char head[5];
                if (!ReadFromRFBServer(client, reinterpret_cast<char*>(head), 5)) return false;
                // After the type byte come one padding byte and two big-endian 16-bit numbers: 0,
                // 0, 0, 0, 216 means first colour 0, count 216.
                const int first = head[1] << 8 | head[2], count = head[3] << 8 | head[4];
                for (int i = 0; i < count; ++i) {
                    // Red, green and blue are 16 bits each, high byte first. Keeping bytes 0, 2
                    // and 4 turns 0x3333 into 0x33.
                    unsigned char rgb[6];
                    if (!ReadFromRFBServer(client, reinterpret_cast<char*>(rgb), 6)) return false;
                    // An entry beyond the table is still read, to stay in step with the stream,
                    // but not stored.
                    if (first + i < 256)
                        colours[first + i] =
                            uint32_t(rgb[0]) << 16 | uint32_t(rgb[2]) << 8 | rgb[4];
                }
                colours_seen += count;
                continue;
            }
            // The type byte was the last one read: give it back to libvncclient.
            --client->bufoutptr;
            // Together with the pointer step above this undoes the one-byte read, so
            // HandleRFBServerMessage finds the type byte where it expects it.
            ++client->buffered;
            if (!HandleRFBServerMessage(client)) return false;
        }
        return true;
    }
    // The viewer's 8-bit palette frame shows the desktop within the palette's steps.
    bool palette_shows_desktop(uint32_t tolerance) {
        const std::vector<uint8_t> image = driver->image();
        const auto* px = reinterpret_cast<const uint32_t*>(image.data());
        for (int i = 0; i < 160 * 120; ++i) {
            // The frame byte is an index into the received map. Entries that never arrived stay 0
            // and read as black.
            const uint32_t got = colours[client->frameBuffer[i]];
            for (int shift : {0, 8, 16}) {
                const int a = int(got >> shift & 255), b = int(px[i] >> shift & 255);
                if (uint32_t(std::abs(a - b)) > tolerance) return false;
            }
        }
        return true;
    }
    // The viewer's 32-bit frame (8 bits a channel) equals the desktop.
    bool shows_desktop() {
        const std::vector<uint8_t> image = driver->image();
        const auto* px = reinterpret_cast<const uint32_t*>(image.data());
        const auto* fb = reinterpret_cast<const uint32_t*>(client->frameBuffer);
        const rfbPixelFormat& f = client->format;
        for (int i = 0; i < 160 * 120; ++i) {
            const uint32_t want = (px[i] >> 16 & 255) << f.redShift |
                                  (px[i] >> 8 & 255) << f.greenShift | (px[i] & 255) << f.blueShift;
            // The top byte of a pixel is padding and is masked off before comparing.
            if ((fb[i] & 0xffffff) != want) return false;
        }
        return true;
    }

    tarq::refc_obj<fake_desktop_driver> driver;
    tarq::refc_obj<tcp_test_owner> owner;
    tarq::refc_obj<encoder> enc;
    rfbClient* client = nullptr;
    seen state;
    uint32_t colours[256] = {};
    int colours_seen = 0;
};

TEST_F(standard_viewer_test, palette_viewer_gets_the_colour_map_and_the_picture) {
    ASSERT_TRUE(open(8, 1, "zrle raw", true));
    // The 6 x 6 x 6 cube: levels 51 apart.
    EXPECT_TRUE(pump_until([&] { return colours_seen > 0 && palette_shows_desktop(26); }));
    // The count adds up over messages, so a map sent again before the picture matched would fail
    // here.
    EXPECT_EQ(colours_seen, 216);
}

TEST_F(standard_viewer_test, desktop_cut_text_arrives_without_a_screen_change) {
    ASSERT_TRUE(open(8, 4, "raw"));
    ASSERT_TRUE(pump_until([&] { return shows_desktop(); }));
    // Let every update already due go out first, so none carries the text.
    const auto quiet = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    // The predicate is only a clock, so this keeps handling messages for 300 ms.
    ASSERT_TRUE(pump_until([&] { return std::chrono::steady_clock::now() > quiet; }));
    driver->set_clipboard("from the desktop");
    EXPECT_TRUE(pump_until([&] { return state.cut_text == "from the desktop"; }));
}

TEST_F(standard_viewer_test, cut_text_is_latin1_both_ways) {
    ASSERT_TRUE(open(8, 4, "raw"));
    ASSERT_TRUE(pump_until([&] { return shows_desktop(); }));
    char viewer_text[] = "caf\xe9";
    SendClientCutText(client, viewer_text, 4);
    EXPECT_TRUE(driver->wait_events([](const std::vector<std::string>& e) {
        return std::find(e.begin(), e.end(), "clipboard caf\xc3\xa9") != e.end();
    }));
    // The accented letter is two bytes in UTF-8 and the single byte 0xe9 in Latin-1. The euro sign
    // that follows has no Latin-1 code and arrives as a question mark.
    driver->set_clipboard("caf\xc3\xa9 \xe2\x82\xac");
    EXPECT_TRUE(pump_until([&] { return state.cut_text == "caf\xe9 ?"; }));
}

TEST_F(standard_viewer_test, a_static_screen_is_sent_once) {
    ASSERT_TRUE(open(8, 4, "raw"));
    ASSERT_TRUE(pump_until([&] { return shows_desktop(); }));
    // Changing one pixel forces a further update after the first full frame, so the byte count
    // below covers both.
    driver->paint(Rect{3, 2, 1, 1}, [](int32_t, int32_t) { return 0x00ff0000u; });
    ASSERT_TRUE(pump_until([&] { return shows_desktop(); }));
    const uint64_t frame_bytes = 160 * 120 * 4;
    EXPECT_GT(owner->sent(), frame_bytes);
    // A raw frame is 76800 bytes and the limit is 96000. Sending the whole screen a second time
    // would take at least 153600.
    EXPECT_LT(owner->sent(), frame_bytes + frame_bytes / 4);
}

} // namespace
} // namespace vask
