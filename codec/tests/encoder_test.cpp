/*
 * Drives a real encoder with hand-built viewer bytes and checks what comes out on two sides: the
 * bytes and calls a capture_owner records, and the events a fake_desktop_driver records. The
 * fixture installs a driver factory, creates the encoder, feeds it messages and drains its queue,
 * so most input effects can be checked as soon as feed returns. Picture updates may come later, so
 * tests wait for them and split the stream with parse_messages, a small viewer-side parser. Tests
 * that loop over rows rebuild the fixture for each row, because a connection carries state from
 * its handshake onwards. The tests at the end need no connection and call the throttle, cursor,
 * clipboard and mouse history helpers directly.
 */
#include "codec/server/encoder.h"

#include <array>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "codec/common/clipboard_text.h"
#include "codec/common/encodings.h"
#include "codec/testing/capture_owner.h"
#include "codec/testing/fake_desktop_driver.h"
#include "foundation/base/clock.h"
#include "foundation/flag/testing/scoped_flag.h"
#include "foundation/io/netbuf.h"
#include "foundation/log/log.h"
#include "foundation/log/log_limiter.h"
#include "foundation/testing/log_capture.h"

namespace vask {
namespace {

using vask_test::capture_owner;
using vask_test::fake_desktop_driver;

using vask_test::drain;

// Big-endian, as RFB sends its integers: be32(28) gives 00 00 00 1c. A negative encoding number
// goes through uint32_t first and so travels in two's complement.
std::string be32(uint32_t v) {
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// Table tests call TearDown and then SetUp at the start of each row, so both must work repeatedly
// within one test; the last encoder made is left for the framework's own TearDown.
class encoder_test : public ::testing::Test {
  protected:
    void SetUp() override {
        driver = tarq::make_refc<fake_desktop_driver>(64, 48);
        // The lambda holds its own reference and not the fixture, and it returns this one fake
        // whatever executors it is given. That is how the tests can read the events of the driver
        // the encoder uses.
        auto d = driver;
        set_desktop_driver_factory(
            [d](const tarq::executor_pair&) { return tarq::refc_obj<desktop_driver>(d); });
        owner = tarq::make_refc<capture_owner>();
        enc = encoder::create(owner);
    }
    void TearDown() override {
        // A test may have stopped the encoder already, so stop must tolerate a second call.
        // Draining afterwards lets the work queued by stop run before the last reference is given
        // up and the factory is removed.
        enc->stop();
        drain(enc);
        vask_test::release_when_idle(enc);
        set_desktop_driver_factory(nullptr);
    }
    // A plain literal passed here ends at its first zero byte. Messages that contain zeros are
    // therefore built as std::string with an explicit length.
    void feed(const std::string& bytes) {
        netbuf b = netbuf::from_string(bytes);
        enc->received(b);
        drain(enc);
    }
    // Version 3.8, None, ClientInit; returns the bytes up to ServerInit.
    void connect(encoder_settings settings = {}) {
        // Settings go in before start, so the handshake already runs under them. The two single
        // bytes fed below are the choice of security type and the ClientInit; take_bytes then
        // drops the handshake output, so a test sees only what follows it.
        enc->set_settings(settings);
        enc->start();
        feed("RFB 003.008\n");
        feed(std::string(1, '\1'));
        feed(std::string(1, '\1'));
        owner->take_bytes();
    }
    void key(bool down, uint16_t kind, uint32_t k) {
        // KeyEvent: type 4, the down flag, a 16-bit kind in the place of the padding, then the
        // key. The braces make a string of two bytes; parentheses would make four copies of the
        // flag.
        feed(std::string{4, char(down)} + char(kind >> 8) + char(kind) + be32(k));
    }
    // Leaves out events such as open, update and clipboard, so that a test can compare the whole
    // list exactly.
    std::vector<std::string> key_and_mouse_events() {
        std::vector<std::string> out;
        for (const std::string& e : driver->events())
            if (e.rfind("key", 0) == 0 || e.rfind("mouse", 0) == 0 || e == "stop") out.push_back(e);
        return out;
    }

    tarq::refc_obj<fake_desktop_driver> driver;
    tarq::refc_obj<capture_owner> owner;
    tarq::refc_obj<encoder> enc;
};

TEST_F(encoder_test, handshake_bytes_follow_the_viewers_version) {
    // 28 is the length of the reason text that follows it, and the 1 before it is the failed
    // security result. The refusal for version 2.0 below has a text of the same length, but after
    // a zero in place of a security type.
    const std::string refusal = be32(1) + be32(28) + "invalid authentication type!";
    // Each row gives the bytes expected after the version and after the type. "\1\1" is a list of
    // one type, None. With None chosen, versions 3.8 and 3.9 answer with a zero result, while 3.7
    // sends nothing and goes straight on. Type 0 means the row sends no choice.
    struct scene {
        const char* version;
        char type;
        std::string after_version;
        std::string after_type;
        bool closed;
    } scenes[] = {
        {"RFB 003.009\n", 1, "\1\1", be32(0), false},
        {"RFB 003.008\n", 1, "\1\1", be32(0), false},
        {"RFB 003.008\n", 2, "\1\1", refusal, true},
        {"RFB 003.007\n", 1, "\1\1", "", false},
        {"RFB 003.003\n", 1, be32(1), "", false}, // the server names the type; no choice follows
        {"RFB 002.000\n", 0, be32(0) + be32(28) + "unsupported protocol version", "", true},
        {"garbage!!!!\n", 0, "", "", true},
    };
    for (const scene& s : scenes) {
        SCOPED_TRACE(s.version);
        TearDown();
        SetUp();
        enc->start();
        // The server speaks first and offers 3.9 before it has read anything. wait_bytes leaves
        // the bytes in place, so they are taken separately before the viewer's version is fed.
        EXPECT_EQ(owner->wait_bytes(12), "RFB 003.009\n");
        owner->take_bytes();
        feed(s.version);
        EXPECT_EQ(owner->take_bytes(), s.after_version);
        // A 3.3 viewer makes no choice, so a byte sent at this point would be read as its
        // ClientInit.
        if (s.type != 0 && std::string(s.version) != "RFB 003.003\n") {
            feed(std::string(1, s.type));
            EXPECT_EQ(owner->take_bytes(), s.after_type);
        }
        const auto calls = owner->calls();
        // Counted, not just looked for: a refused viewer must lead to one close and not to
        // several.
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "close"), s.closed ? 1 : 0);
    }
}

TEST_F(encoder_test, client_init_opens_the_driver_and_sends_server_init) {
    enc->start();
    feed("RFB 003.009\n");
    feed("\1");
    feed("\1");
    const std::string bytes = owner->take_bytes();
    // 12 version + 2 security list + 4 result, then ServerInit: w, h (64, 48), 16 format bytes.
    ASSERT_GE(bytes.size(), 18u + 4 + 16 + 4);
    // Offset 18 is 12 + 2 + 4. 0x0040 is 64 and 0x0030 is 48, and the explicit length keeps the
    // zero bytes. The pixel format starts at offset 22 with its bits per pixel.
    EXPECT_EQ(bytes.substr(18, 4), std::string("\0\x40\0\x30", 4));
    EXPECT_EQ(uint8_t(bytes[22]), 32);
    EXPECT_EQ(driver->events().back(), "open ");
}

TEST_F(encoder_test, bad_message_stops_the_encoder_and_closes_the_owner) {
    connect();
    // The encoder does not accept type 1 from a viewer. With no key or button held, the driver
    // sees just its stop.
    feed("\x01");
    EXPECT_TRUE(owner->wait_call("close"));
    EXPECT_EQ(key_and_mouse_events(), std::vector<std::string>{"stop"});
}

TEST_F(encoder_test, releasing_alt_releases_tab_first) {
    encoder_settings s;
    s.control_keyboard = true;
    connect(s);
    // 0xff09 is Tab (65289) and 0xffe9 is left Alt (65513). The viewer never sends the release of
    // Tab; the encoder adds it in front of the release of Alt.
    key(true, 0, 0xff09);
    key(true, 0, 0xffe9);
    key(false, 0, 0xffe9);
    EXPECT_EQ(key_and_mouse_events(),
              (std::vector<std::string>{"key down 0 65289", "key down 0 65513", "key up 0 65289",
                                        "key up 0 65513"}));
}

TEST_F(encoder_test, stop_releases_keys_in_order_then_mouse_then_stops_the_driver) {
    encoder_settings s;
    s.control_keyboard = s.control_mouse = true;
    connect(s);
    feed(std::string("\x03\x00\x00\x00\x00\x00\x00\x40\x00\x30",
                     10)); // the first update learns the size
    // The pointer event below is judged against the desktop size, so the first update has to be
    // out before it is sent.
    ASSERT_FALSE(owner->wait_bytes(1).empty());
    key(true, 0, 0x62);
    key(true, 0, 0x61);
    // Button mask 1 at x 0x000a = 10, y 0x0014 = 20. The button is still down when stop is called,
    // and its release is expected at this same position.
    feed(std::string("\x05\x01\x00\x0a\x00\x14", 6));
    enc->stop();
    drain(enc);
    // 98 was pressed before 97, yet 97 is released first, so the releases do not follow the order
    // of the presses. They must all come before "stop", because the driver is what injects them.
    EXPECT_EQ(key_and_mouse_events(),
              (std::vector<std::string>{"key down 0 98", "key down 0 97", "mouse 1 10,20",
                                        "key up 0 97", "key up 0 98", "mouse 0 10,20", "stop"}));
    const auto calls = owner->calls();
    EXPECT_EQ(calls.back(), "close");
}

// Each row starts a new connection with the same filter, so held keys and announced encodings do
// not carry over. An empty injected list means the driver saw no key at all.
TEST_F(encoder_test, key_rules) {
    struct scene {
        const char* name;
        bool control;
        bool unicode_enabled;
        std::vector<std::tuple<bool, uint16_t, uint32_t>> keys;
        std::vector<std::string> injected;
    } scenes[] = {
        {"no keyboard control", false, false, {{true, 0, 0x61}}, {}},
        {"forbidden with modifiers held",
         true,
         false,
         {{true, 0, 0xffe3}, {true, 0, 0x64}, {false, 0, 0x64}},
         {"key down 0 65507"}},
        {"forbidden as a Unicode character",
         true,
         true,
         {{true, 0, 0xffe3}, {true, 1, 0x64}},
         {"key down 0 65507"}},
        {"Unicode before it was enabled", true, false, {{true, 1, 0x20ac}}, {}},
        {"Unicode allowed", true, true, {{true, 1, 0x20ac}}, {"key down 1 8364"}},
    };
    for (const scene& sc : scenes) {
        SCOPED_TRACE(sc.name);
        TearDown();
        SetUp();
        encoder_settings s;
        s.control_keyboard = sc.control;
        // Forbids 0x64 ('d') while 0xffe3, left Control, is held. Control itself still passes, as
        // 65507. The release of the refused 'd' is not injected either, and sending 'd' as kind 1
        // does not get round the rule.
        key_filter_rule rule;
        rule.key = 0x64;
        rule.down[0xffe3] = 1;
        s.key_filters.push_back(rule);
        connect(s);
        // A viewer must list enc_unicode_keys in SetEncodings before its kind 1 keys count. 0x20ac
        // (8364) is dropped without this message and injected with it.
        if (sc.unicode_enabled)
            feed(std::string("\x02\x00\x00\x01", 4) + be32(uint32_t(enc_unicode_keys)));
        for (const auto& [down, kind, k] : sc.keys)
            key(down, kind, k);
        EXPECT_EQ(key_and_mouse_events(), sc.injected);
    }
}

// An unfinished message must have no effect, and bytes already seen must not be applied again when
// the rest arrives. The key release after the long text shows that parsing resumes at the right
// byte.
TEST_F(encoder_test, messages_cut_anywhere_are_applied_once_in_order) {
    encoder_settings s;
    s.control_keyboard = s.control_clipboard = s.clipboard_accept = true;
    const std::string text(3000, 'q');
    const std::string key_down = std::string{4, 1, 0, 0} + be32(0x61);
    const std::string key_up = std::string{4, 0, 0, 0} + be32(0x61);
    const std::string cut_text = std::string{6, 0, 0, 0} + be32(uint32_t(text.size())) + text;
    const std::string input = key_down + cut_text + key_up;
    // The input is 8 + 3008 + 8 = 3024 bytes. In pieces of 3, the third piece ends the first key
    // message and brings one byte of the next; in pieces of 1460, the text is spread over three
    // feeds.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{1460}}) {
        SCOPED_TRACE(piece);
        TearDown();
        SetUp();
        connect(s);
        for (std::size_t at = 0; at < input.size(); at += piece)
            feed(input.substr(at, piece));
        std::vector<std::string> applied;
        for (const std::string& e : driver->events())
            if (e.rfind("key", 0) == 0 || e.rfind("clipboard", 0) == 0) applied.push_back(e);
        EXPECT_EQ(applied,
                  (std::vector<std::string>{"key down 0 97", "clipboard " + text, "key up 0 97"}));
    }
}

TEST_F(encoder_test, pointer_needs_mouse_control_and_the_desktop) {
    encoder_settings s;
    s.control_mouse = true;
    connect(s);
    feed(std::string("\x03\x00\x00\x00\x00\x00\x00\x40\x00\x30", 10)); // request: learns the size
    ASSERT_TRUE(owner->wait_bytes(1).size() > 0);
    // The limit includes the width and height themselves: 64,48 is injected, while x = 0x41 = 65
    // is dropped and not moved to the edge.
    feed(std::string("\x05\x00\x00\x40\x00\x30", 6)); // (w, h): inside
    feed(std::string("\x05\x00\x00\x41\x00\x30", 6)); // w + 1: outside
    EXPECT_EQ(key_and_mouse_events(), std::vector<std::string>{"mouse 0 64,48"});
}

// Lines a viewer can provoke with every message are written at most once a
// second per connection, and a typed key never reaches the log.
TEST_F(encoder_test, lines_a_viewer_provokes_are_limited) {
    constexpr int floods = 500;
    encoder_settings s;
    s.control_keyboard = s.control_mouse = true;
    tarq_test::log_capture log;
    // Taken before the connection starts, so the time measured at the end covers each line the
    // encoder can have written for it.
    const int64_t start = tarq::relative_time();
    connect(s);
    // The count is a 16-bit number: 501 goes out as 01 f5. The one entry beyond the floods is
    // enc_unicode_keys, which the Unicode key press further down needs.
    std::string encodings = std::string("\x02\x00", 2) + char((floods + 1) >> 8) + char(floods + 1);
    encodings += be32(uint32_t(enc_unicode_keys));
    for (int i = 0; i < floods; ++i)
        encodings += be32(0x10000u + i); // each one a line of its own name
    feed(encodings);
    feed(std::string("\x03\x00\x00\x00\x00\x00\x00\x40\x00\x30", 10)); // learns the size
    ASSERT_TRUE(owner->wait_bytes(1).size() > 0);
    for (int i = 0; i < floods; ++i) {
        key(false, 0, 0x1000 + i);                        // never pressed
        feed(std::string("\x05\x00\x00\x41\x00\x30", 6)); // outside the desktop
    }
    key(true, 1, 0x61); // held as a Unicode key, released as a key symbol
    key(false, 0, 0x61);
    // A line allowed once a second can appear at 0, 1 and 2 seconds within 2300 ms, so the bound
    // is the whole seconds plus one: 2300 / 1000 + 1 = 3.
    const auto seconds = static_cast<std::size_t>((tarq::relative_time() - start) / 1000 + 1);
    std::size_t forbidden = 0, outside = 0, entries = 0;
    for (const std::string& line : log.lines()) {
        // Adds the comparison as 0 or 1. rfind with position 0 matches only at the start of the
        // line.
        forbidden += line.rfind("vask_encoder: key is forbidden", 0) == 0;
        outside += line.rfind("vask_encoder: cursor outside", 0) == 0;
        entries += line.rfind("vask_encoder:    ", 0) == 0;
        // 97 is the key typed above, 0x61. The line about its release must show a dash in place of
        // the number, which the last check looks for.
        EXPECT_EQ(line.find("not pressed: 97"), std::string::npos) << line;
    }
    // The lower bound matters too: a limiter that swallowed every line would pass the upper one.
    EXPECT_GE(forbidden, 1u);
    EXPECT_LE(forbidden, seconds);
    EXPECT_GE(outside, 1u);
    EXPECT_LE(outside, seconds);
    // Each unknown encoding has a line of its own, so a limit per line alone would let all 500
    // through. What bounds them is the number of different keys the limiter admits per second.
    EXPECT_LE(entries, tarq::log_limiter::max_keys * seconds);
    EXPECT_TRUE(log.has("vask_encoder: not pressed: -"));
}

TEST_F(encoder_test, settings_reach_the_driver_at_start_and_later) {
    encoder_settings s;
    s.control_keyboard = true;
    enc->set_settings(s);
    // No viewer bytes are fed in this test, so the settings have to reach the driver without a
    // handshake. The call before start must not add an update of its own: exactly two are
    // expected.
    enc->start();
    drain(enc);
    s.control_mouse = true;
    enc->set_settings(s);
    drain(enc);
    std::vector<std::string> updates;
    for (const std::string& e : driver->events())
        if (e.rfind("update", 0) == 0) updates.push_back(e);
    EXPECT_EQ(updates,
              (std::vector<std::string>{"update keyboard:1 mouse:0", "update keyboard:1 mouse:1"}));
}

// One server message as a viewer of `bpp` bits per pixel reads it: its type,
// and for a FramebufferUpdate its rectangles as (encoding, x, y, w, h).
struct server_message_seen {
    uint8_t type = 0;
    // Signed, because many encoding numbers are negative, such as -239 for the cursor shape.
    std::vector<std::array<int32_t, 5>> rects;
    std::string cut_text;
    // Counted from the start of the parsed bytes, not from the start of this message.
    std::size_t end = 0; // offset after the message
};

// Every whole message at the front of bytes; used counts their bytes. A
// rectangle of an encoding it cannot skip ends the parse after that message.
std::vector<server_message_seen> parse_messages(const std::string& bytes, std::size_t& used,
                                                bool negotiated = true, uint32_t bpp = 32) {
    std::vector<server_message_seen> out;
    stream_in_mem in(bytes.data(), bytes.size());
    used = 0;
    try {
        // known outlives a single message, so a rectangle that cannot be skipped stops this loop
        // as well as the inner one. The start of the next message could not be found after it.
        for (bool known = true; known && in.avail() > 0;) {
            server_message_seen m;
            m.type = in.read_u8();
            if (m.type == msg_colour_map) {
                color_map_entries map;
                read_color_map(in, negotiated, map);
            } else if (m.type == msg_server_cut_text) {
                uint8_t flags = 0;
                read_cut_text(in, m.cut_text, flags);
            } else if (m.type != msg_framebuffer_update) {
                // An unknown message type is neither stored nor counted in used.
                break;
            } else {
                bool compact = false;
                uint32_t count = 0;
                // The header decides whether the numbers in this message are compact, which
                // changes how the rectangle headers and lengths below are read.
                read_update_header(in, negotiated, compact, count);
                for (uint32_t i = 0; i < count && known; ++i) {
                    Rect r;
                    int32_t e = 0;
                    read_rect_header(in, r, e);
                    m.rects.push_back({e, r.x, r.y, r.w, r.h});
                    // Size in bytes, not pixels: 64 x 48 at 32 bits is 12288.
                    const int64_t pixels = int64_t{r.w} * r.h * (bpp / 8);
                    switch (e) {
                    case enc_pixel_format:
                        in.skip(16);
                        break;
                    case enc_zrle:
                        in.skip(in.read_compact_u32());
                        break;
                    case enc_raw:
                        in.skip(pixels);
                        break;
                    case enc_copy_rect:
                        in.read_compact_u16(), in.read_compact_u16();
                        break;
                    case enc_cursor:
                        // The colours are followed by a one-bit mask whose rows are padded to
                        // whole bytes. A 5 x 4 cursor at 32 bits takes 80 + 1 * 4 = 84 bytes.
                        in.skip(pixels + (r.w + 7) / 8 * r.h);
                        break;
                    case enc_back_buffer:
                        for (int k = 0; k < 4 * r.w; ++k)
                            in.read_compact_u16();
                        break;
                    case enc_extended_desktop_size: {
                        const int64_t screens = in.read_u8();
                        // Three padding bytes follow the screen count, then 16 bytes for each
                        // screen.
                        in.skip(3 + 16 * screens);
                        break;
                    }
                    // These carry all they have in the rectangle header, so nothing is skipped.
                    // The update options, for example, arrive in the place of x.
                    case enc_desktop_size:
                    case enc_cursor_pos:
                    case enc_update_options:
                    case enc_unicode_keys:
                    case enc_focus_rect:
                        break;
                    default:
                        // The rectangle is already in the list, so a test still sees which
                        // encoding ended the parse.
                        known = false;
                    }
                }
            }
            // Compact numbers hold for one message only; the next one starts in the plain form.
            in.set_compact(false);
            // Reached only when the whole message has been read. If the bytes run out earlier, the
            // exception leaves used and out as they were after the last whole message.
            used = m.end = bytes.size() - in.avail();
            out.push_back(std::move(m));
        }
    } catch (const incomplete&) {
    }
    return out;
}

// The rectangles of one FramebufferUpdate as (encoding, x, y, w, h); the
// count in its header must equal what follows.
std::vector<std::array<int32_t, 5>> parse_update(const std::string& bytes, std::size_t& used) {
    // Uses the defaults of parse_messages, which fit a 3.9 viewer at 32 bits per pixel. used ends
    // at the first message, so a caller that compares it with the size also notices a second one.
    const auto messages = parse_messages(bytes, used);
    EXPECT_FALSE(messages.empty());
    if (messages.empty()) return {};
    EXPECT_EQ(messages[0].type, msg_framebuffer_update);
    used = messages[0].end;
    return messages[0].rects;
}

TEST_F(encoder_test, update_count_matches_the_rectangles_written) {
    enc->start();
    feed("RFB 003.009\n");
    feed("\1");
    feed("\1");
    owner->take_bytes();
    // SetEncodings with a count of 8, which must match the list below.
    std::string set_encodings = std::string("\x02\x00\x00\x08", 4);
    for (int32_t e : {16, 1, -239, -223, -143, -159, -175, 123})
        set_encodings += be32(uint32_t(e));
    feed(set_encodings);
    feed(std::string("\x03\x00\x00\x00\x00\x00\x00\x40\x00\x30", 10));
    const std::string first = owner->wait_bytes(1);
    std::size_t used = 0;
    const auto rects = parse_update(first, used);
    EXPECT_EQ(used, first.size());
    std::vector<int32_t> encodings;
    for (const auto& r : rects)
        encodings.push_back(r[0]);
    // The order is part of the check: options and desktop size come before the picture in ZRLE
    // (16), and the end marker 123 comes last. CopyRect (1) and the cursor (-239) were announced
    // too, but nothing has scrolled and no cursor is set yet.
    EXPECT_EQ(encodings, (std::vector<int32_t>{-143, -175, -159, -223, 16, 123}));
    EXPECT_EQ(rects[0],
              (std::array<int32_t, 5>{-143, 2, 0, 0, 0})); // options word 2: encoders reset
    EXPECT_EQ(rects[3], (std::array<int32_t, 5>{-223, 0, 0, 64, 48}));
    EXPECT_EQ(rects.back(), (std::array<int32_t, 5>{123, 0, 0, 0, 0})); // the end marker

    // A scroll with CopyRect, then the cursor shape.
    owner->take_bytes();
    driver->scroll_up(8, 0x123456);
    driver->set_cursor(5, 4, 1, 1, 0xff00ff00);
    // The second byte is now 1, an incremental request, so only the changes are due.
    feed(std::string("\x03\x01\x00\x00\x00\x00\x00\x40\x00\x30", 10));
    const std::string second = owner->wait_bytes(1);
    const auto more = parse_update(second, used);
    EXPECT_EQ(used, second.size());
    encodings.clear();
    for (const auto& r : more)
        encodings.push_back(r[0]);
    // The options and the desktop size are not repeated. The cursor shape comes first, and the
    // copy precedes the ZRLE data.
    EXPECT_EQ(encodings, (std::vector<int32_t>{-239, 1, 16, 123}));
}

// The list keeps its order and its length must fit 16 bits. An empty list gives a valid message
// with count 0.
std::string set_encodings_message(const std::vector<int32_t>& list) {
    std::string m{char(msg_set_encodings), 0, char(list.size() >> 8), char(list.size())};
    for (int32_t e : list)
        m += be32(uint32_t(e));
    return m;
}

// A request for the whole 64 x 48 desktop.
std::string update_request_message(bool incremental) {
    return std::string{char(msg_update_request), char(incremental), 0, 0, 0, 0, 0, 0x40, 0, 0x30};
}

// Waits (up to 20 s) until the encoder has sent n whole FramebufferUpdates
// to a version 3.8 viewer; returns every whole message so far.
std::vector<server_message_seen> wait_updates(capture_owner& owner, std::size_t n,
                                              uint32_t bpp = 32) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<server_message_seen> messages;
    for (;;) {
        std::size_t used = 0;
        // Returns at once with everything since the last take_bytes, and the whole of it is parsed
        // again each round. A message cut off in one round is thus complete in a later one.
        messages = parse_messages(owner.wait_bytes(0), used, false, bpp);
        const auto updates = std::count_if(messages.begin(), messages.end(), [](const auto& m) {
            return m.type == msg_framebuffer_update;
        });
        // On timeout the short list is returned, so the test fails on its own count instead of
        // hanging.
        if (std::size_t(updates) >= n || std::chrono::steady_clock::now() > end) return messages;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

TEST_F(encoder_test, rectangles_use_only_announced_encodings) {
    // RFB lets a server use Raw at any time, so Raw is accepted even for the lists that leave it
    // out. The parser cannot skip Hextile: such a rectangle would end the parse, and the second
    // update would be missing from the count.
    const std::vector<int32_t> lists[] = {
        {enc_raw}, {enc_hextile}, {enc_zrle}, {enc_copy_rect, enc_raw}, {}};
    for (const auto& list : lists) {
        SCOPED_TRACE(::testing::PrintToString(list));
        TearDown();
        SetUp();
        connect();
        feed(set_encodings_message(list));
        feed(update_request_message(false));
        wait_updates(*owner, 1);
        // A scroll, and the cursor drawn into the picture (the viewer takes no cursor shape).
        driver->set_cursor(5, 4, 1, 1, 0xff00ff00);
        driver->move_pointer(Point{20, 20});
        driver->scroll_up(8, 0x123456);
        feed(update_request_message(true));
        // Two, not one: the bytes of the first update were never taken and are parsed again.
        const auto messages = wait_updates(*owner, 2);
        int32_t updates = 0;
        for (const auto& m : messages) {
            updates += m.type == msg_framebuffer_update;
            for (const auto& r : m.rects) {
                EXPECT_TRUE(r[0] == enc_raw || std::count(list.begin(), list.end(), r[0]))
                    << "encoding " << r[0];
            }
        }
        EXPECT_EQ(updates, 2);
    }
}

TEST_F(encoder_test, a_static_screen_goes_out_once) {
    connect();
    feed(set_encodings_message({enc_raw, enc_desktop_size}));
    feed(update_request_message(false));
    wait_updates(*owner, 1);
    // As standard viewers do on DesktopSize: the whole desktop again, then
    // the usual incremental request; meanwhile one pixel changes.
    feed(update_request_message(false));
    feed(update_request_message(true));
    driver->paint(Rect{3, 2, 1, 1}, [](int32_t, int32_t) { return 0x00ff0000u; });
    feed(update_request_message(true));
    // Three requests followed the first update, but only one more update is due. The second full
    // request finds an unchanged screen and must not send it again; the painted pixel goes out
    // alone.
    const auto messages = wait_updates(*owner, 2);
    std::vector<std::array<int32_t, 5>> raw;
    for (const auto& m : messages)
        for (const auto& r : m.rects)
            if (r[0] == enc_raw) raw.push_back(r);
    EXPECT_EQ(
        raw, (std::vector<std::array<int32_t, 5>>{{enc_raw, 0, 0, 64, 48}, {enc_raw, 3, 2, 1, 1}}));
}

TEST_F(encoder_test, grab_errors_delay_pause_and_end_the_stream) {
    connect();
    // A delay, then a pause at position 3 (retried after 1000 ms), then a frame: the stream
    // resumes.
    driver->fail_grabs({{250, -1}, {0, 3}});
    feed(std::string("\x03\x00\x00\x00\x00\x00\x00\x40\x00\x30", 10));
    EXPECT_FALSE(owner->wait_bytes(1).empty());
    // Two failed grabs and the one that succeeded. The wait above spans both the 250 ms delay and
    // the 1000 ms retry.
    EXPECT_EQ(driver->grabs(), 3);
    std::vector<std::string> pauses;
    for (const std::string& c : owner->calls())
        if (c.rfind("pause", 0) == 0) pauses.push_back(c);
    // The plain delay makes no pause call. -1 tells the owner that the pause is over.
    EXPECT_EQ(pauses, (std::vector<std::string>{"pause 3", "pause -1"}));

    // No delay: the stream ends.
    driver->fail_grabs({{0, -1}});
    feed(std::string("\x03\x00\x00\x00\x00\x00\x00\x40\x00\x30", 10));
    EXPECT_TRUE(owner->wait_call("close"));
}

// A frame that asks for the whole desktop widens the working region. Kept in
// a copy, the request the retried grab is given stays the viewer's; with the
// flag off the request itself widens.
struct retried_grab_row {
    bool preserve;
    std::array<int32_t, 4> retried;
};
class retried_grab_test : public encoder_test,
                          public ::testing::WithParamInterface<retried_grab_row> {};

TEST_P(retried_grab_test, keeps_the_request_by_flag) {
    // Set before the encoder connects and kept until the end of the test, so both grabs run under
    // the same value.
    flag::testing::scoped_flag f("2020-03-20 LIB-1087 preserve requested region when retrying grab",
                                 GetParam().preserve);
    connect();
    feed(set_encodings_message({enc_raw}));
    feed(update_request_message(false));
    wait_updates(*owner, 1);
    // Also the index of the next grab in grab_areas, which has one entry per grab: areas[before]
    // is the first grab of the request below and areas[before + 1] its retry.
    const std::size_t before = std::size_t(driver->grabs());
    // Nothing changed: the update sends nothing and grabs again 50 ms later.
    driver->whole_frame_next();
    // Asks for the top left 8 x 8 corner only, so a retry over 64 x 48 shows that the request was
    // widened.
    feed(std::string{char(msg_update_request), 1, 0, 0, 0, 0, 0, 8, 0, 8});
    ASSERT_TRUE(tarq_test::eventually([&] { return driver->grabs() >= int(before) + 2; }));
    const std::vector<Rect> areas = driver->grab_areas();
    const auto corners = [](const Rect& r) { return std::array{r.x, r.y, r.w, r.h}; };
    EXPECT_EQ(corners(areas[before]), (std::array<int32_t, 4>{0, 0, 8, 8}));
    EXPECT_EQ(corners(areas[before + 1]), GetParam().retried);
}
INSTANTIATE_TEST_SUITE_P(by_flag, retried_grab_test,
                         ::testing::Values(retried_grab_row{true, {0, 0, 8, 8}},
                                           retried_grab_row{false, {0, 0, 64, 48}}),
                         [](const auto& info) {
                             // The framework accepts only letters, digits and underscores in these
                             // names.
                             return info.param.preserve ? "in_a_copy" : "in_the_request";
                         });

std::mutex log_mutex;
std::vector<std::string> log_lines;
// The log filter is a plain function without a context argument, hence the globals. The lock
// covers lines written by other threads while the test reads the list.
int32_t keep_line(const char* text, std::size_t n) {
    std::lock_guard lock(log_mutex);
    log_lines.emplace_back(text, n);
    return 0;
}

// The period is capped at 100 ms, so 500 becomes 100 while 40 is kept. 1 and text that is not a
// number start no load. The variable must be set before the encoder is created.
TEST(encoder_burn_test, test_load_period_from_the_environment) {
    struct scene {
        const char* value;
        const char* line; // null: no test load
    } scenes[] = {{"1", nullptr},
                  {"", nullptr},
                  {"x5", nullptr},
                  {"500", "using cpu burn every: 100ms"},
                  {"40", "using cpu burn every: 40ms"}};
    for (const scene& s : scenes) {
        SCOPED_TRACE(s.value);
        ::setenv("ZARN_VASK_CPU_BURN", s.value, 1);
        {
            std::lock_guard lock(log_mutex);
            log_lines.clear();
        }
        tarq::set_log_filter(keep_line);
        // The filter is in place only around this call, so the line must be written during
        // creation.
        auto e = encoder::create(tarq::make_refc<capture_owner>());
        tarq::set_log_filter(nullptr);
        bool found = false;
        {
            std::lock_guard lock(log_mutex);
            for (const std::string& l : log_lines)
                found = found || l.find("using cpu burn every") != std::string::npos;
            if (s.line) {
                ASSERT_TRUE(found);
                EXPECT_NE(std::find_if(log_lines.begin(), log_lines.end(),
                                       [&](const std::string& l) {
                                           return l.find(s.line) != std::string::npos;
                                       }),
                          log_lines.end());
            } else {
                EXPECT_FALSE(found);
            }
        }
        vask_test::release_when_idle(e);
    }
    ::unsetenv("ZARN_VASK_CPU_BURN");
}

TEST(cpu_throttle_test, holds_back_until_the_cap) {
    // Without the cap the throttle holds on and on. With it, a load of 0.4 or eight processors
    // bring no hold, and a high load on fewer processors brings a limited number. The expected 40,
    // 20 and 14 equal 40 divided by 1, 2 and 3, rounded up, for 1, 2 and 4 processors.
    struct scene {
        int32_t cpus;
        double user, system;
        bool capped;
        int holds; // -1: still holding after 1000 steps
    } scenes[] = {
        {1, 0.30, 0.20, true, 40}, {2, 0.6, 0.0, true, 20},  {4, 0.6, 0.0, true, 14},
        {8, 0.30, 0.20, true, 0},  {1, 0.30, 0.10, true, 0}, {1, 0.9, 0.0, false, -1},
    };
    for (const scene& s : scenes) {
        cpu_throttle t;
        t.cpu_count = s.cpus;
        t.cpu_bits = cpu_throttle::binary_digits(s.cpus);
        int holds = 0;
        int32_t retries = 0;
        // The limit of 1000 steps is what ends the row that never stops holding; it is turned into
        // -1 for the comparison.
        while (holds < 1000 && t.hold(retries, s.user, s.system, s.capped))
            ++holds;
        EXPECT_EQ(holds == 1000 ? -1 : holds, s.holds) << s.cpus << " cpus";
    }
}

TEST(desktop_driver_test, cursor_normalisation) {
    cursor_image c;
    c.w = c.h = 32;
    c.hot_x = c.hot_y = 5;
    c.pixels.resize(32 * 32 * 4);
    auto* p = reinterpret_cast<uint32_t*>(c.pixels.data());
    // Alpha 0x20 is faint enough to count as empty. Only the block below, x 4 to 9 and y 4 to 19
    // with alpha 0x80, survives the crop to 6 x 16, and the hot spot moves from 5 to 5 - 4 = 1.
    for (int i = 0; i < 32 * 32; ++i)
        p[i] = 0x20ffffff;
    for (int y = 4; y < 20; ++y)
        for (int x = 4; x < 10; ++x)
            p[y * 32 + x] = 0x80326496;
    cursor_image::normalize(c, true);
    EXPECT_EQ(c.w, 6);
    EXPECT_EQ(c.h, 16);
    EXPECT_EQ(c.hot_x, 1);
    EXPECT_EQ(c.hot_y, 1);
    // Each colour is scaled by its alpha of 128 / 255 and the result is opaque: 50 becomes 25
    // (0x19), 100 becomes 50 (0x32) and 150 becomes 75 (0x4b). The mask byte 0xfc has one bit set
    // for each of the six columns.
    EXPECT_EQ(reinterpret_cast<uint32_t*>(c.pixels.data())[0], 0xff19324bu);
    EXPECT_EQ(c.mask.data()[0], 0xfc);

    cursor_image empty;
    empty.w = empty.h = 4;
    empty.pixels.resize(64);
    // Every pixel gets alpha 0x10, so nothing is left to crop. The 4 x 4 image is replaced by one
    // of 12 x 19 with its hot spot at the left edge.
    std::fill_n(empty.pixels.data(), 64, uint8_t{0x10});
    cursor_image::normalize(empty, false);
    EXPECT_EQ(empty.w, 12);
    EXPECT_EQ(empty.h, 19);
    EXPECT_EQ(empty.hot_x, 0);
}

TEST(desktop_driver_test, clipboard_text_forms) {
    // The literal is split because a hex escape takes every hex digit after it: "\xac" followed by
    // b would be read as one longer number.
    std::string euro = "a\xe2\x82\xac"
                       "b\xc3\xa9";
    // With both flags off the text goes out as Latin-1. The euro sign has no place there and
    // becomes a question mark, while e with acute becomes the single byte e9.
    clipboard_text_out(euro, false, false);
    EXPECT_EQ(euro, "a?b\xe9");
    std::string latin1 = "caf\xe9";
    clipboard_text_in(latin1, false, false);
    EXPECT_EQ(latin1, "caf\xc3\xa9");
    std::string zipped = "hello hello hello";
    clipboard_text_out(zipped, true, true);
    clipboard_text_in(zipped, true, true);
    EXPECT_EQ(zipped, "hello hello hello");
    std::string bad = "not zlib";
    EXPECT_THROW(clipboard_text_in(bad, true, true), tarq::exception);
    std::string cut = "ab\xc3\xa9";
    // A limit of 3 bytes falls between c3 and a9, so the whole character goes and 2 bytes remain.
    cut_utf8(cut, 3);
    EXPECT_EQ(cut, "ab");
}

// The distance from (0,0) to (30,40) is exactly 50 and does not count as a move; (31,40) is about
// 50.6 away and does. last_move then takes the time of the later point.
TEST(desktop_driver_test, mouse_history_spread) {
    mouse_history a;
    a.add({0, 0}, 1000);
    a.add({30, 40}, 1100);
    EXPECT_EQ(a.last_move, 0u);
    mouse_history b;
    b.add({0, 0}, 1000);
    b.add({31, 40}, 1100);
    EXPECT_EQ(b.last_move, 1100u);
}

TEST(desktop_driver_test, no_move_is_not_a_recent_move) {
    // However young the process, a history without a real move is idle.
    EXPECT_FALSE(mouse_history{}.moved_recently());
    mouse_history h;
    // moved_recently judges against the running clock, so the points need the current time and not
    // fixed numbers as in the test above.
    const auto now = static_cast<uint32_t>(tarq::relative_time());
    h.add({0, 0}, now);
    h.add({100, 0}, now);
    EXPECT_TRUE(h.moved_recently());
}

} // namespace
} // namespace vask
