// vask::decoder driven by scripted server bytes through a recording owner and
// the stand-in host's memory frames.
#include <gtest/gtest.h>

#include "codec/client/decoder.h"
#include "codec/common/encodings.h"
#include "codec/common/messages.h"
#include "codec/common/quality_presets.h"
#include "codec/common/stat_window.h"
#include "codec/testing/decoder_fixture.h"
#include "codec/testing/test_util.h"
#include "flags/metrics/manager_implementation.h"
#include "flags/metrics/stats.h"
#include "foundation/flag/testing/scoped_flag.h"
#include "foundation/io/packet.h"
#include "foundation/testing/log_capture.h"

#include <chrono>
#include <thread>
#include <zlib.h>

namespace {

using namespace vask_test;
using vask::decoder;
using vask::Rect;

// scoped_flag finds a flag by its exact text, so these strings have to stay equal to the names the
// codec looks up.
const char* const disconnect_flag = "2024-03-19 LIB-1445 disconnect stream on internal error";
const char* const keyboard_state_flag = "2023-11-10 PELMORA-6238 decoder read keyboard state";
const char* const new_metrics_flag = "2024-02-01 PELMORA-6489 add new metrics to vask";

// The client's whole answer to handshake_39 with a preset of `format`.
std::string client_opening(const vask::PixelFormat& format, int32_t encoding, Rect area,
                           uint8_t quality, uint8_t lossy) {
    return server_bytes([&](vask::stream_out& out) {
        vask::write_version(out, 3, 9);
        // The chosen security type, 1 for none, then the shared flag of ClientInit, also 1.
        out.write_u8(1);
        out.write_u8(1);
        vask::write_set_pixel_format(out, format);
        std::vector<int32_t> list;
        // The list comes from the codec's own builder. The comparison therefore checks which
        // encoding the preset puts forward and the order of the messages, not the content of the
        // list.
        vask::build_client_encodings(list, encoding);
        vask::write_set_encodings(out, list);
        vask::update_request request;
        // incremental stays unset, so the first request asks for the whole picture. The focus and
        // clipboard fields are 1 because a new decoder has no focus yet.
        request.rect = area;
        request.quality = quality;
        request.lossy_refresh = lossy;
        request.focus_off = 1;
        request.clip_off = 1;
        vask::write_update_request(out, request);
    });
}

// The follow-up request of an unfocused decoder with a lossless preset, expected after a presented
// frame or an empty update.
std::string incremental_request(Rect area) {
    return server_bytes([&](vask::stream_out& out) {
        vask::update_request request;
        request.rect = area;
        request.incremental = 1;
        request.focus_off = 1;
        request.clip_off = 1;
        vask::write_update_request(out, request);
    });
}

// A u32 length and a packet's bytes, as region-stream and keyboard-state rectangles carry them.
std::string packet_payload(netbuf packet) {
    const std::string bytes = packet.to_string();
    return server_bytes([&](vask::stream_out& out) {
        out.write_u32(static_cast<uint32_t>(bytes.size()));
        out.write_bytes(bytes.data(), bytes.size());
    });
}

// A true-colour PixelFormat body with one channel's max and shift as given.
std::string pixel_format_bytes(uint8_t bpp, uint16_t red_max, uint8_t red_shift) {
    // The body is 16 bytes: bits per pixel, depth, big-endian flag, true-colour flag, three
    // maxima, three shifts and padding. Green and blue are valid, so a refusal can come from the
    // red values alone.
    return server_bytes([&](vask::stream_out& out) {
        out.write_u8(bpp);
        out.write_u8(24);
        out.write_u8(0);
        out.write_u8(1);
        out.write_u16(red_max);
        out.write_u16(255);
        out.write_u16(255);
        out.write_u8(red_shift);
        out.write_u8(8);
        out.write_u8(0);
        out.pad(3);
    });
}

// ServerCutText whose text is zlib-compressed (flags bit 0).
std::string zipped_cut_text(const std::string& text) {
    // compressBound gives the worst case for the buffer. compress2 then stores the real length in
    // n, and the resize below cuts off the unused tail.
    uLongf n = compressBound(text.size());
    std::string packed(n, '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data()), &n,
              reinterpret_cast<const Bytef*>(text.data()), text.size(), 9);
    packed.resize(n);
    return server_bytes([&](vask::stream_out& out) { vask::write_cut_text(out, packed, 1, true); });
}

class decoder_test : public ::testing::Test {
  protected:
    void SetUp() override { owner = tarq::make_refc<recording_owner>(); }
    // Tests that go through rows call this by hand after each one, while owner is still the one
    // that row's decoder uses. d may be null here, as before the first start().
    void TearDown() override {
        if (d) stop_and_release(d, *owner);
    }

    // A null preset leaves the decoder's default in force. A preset has to be set before the
    // handshake is fed, because the opening requests are made from it.
    void start(const char* preset = "ZRLE_24") {
        d = decoder::create(tarq::refc_obj<decoder::transport>(owner.raw()));
        if (preset) d->set_quality(preset);
    }
    // One sync covers the parsing. The request that follows a presentation is posted later, so
    // tests that look for it call sync once more.
    void feed(const std::string& bytes) {
        netbuf nb = netbuf::from_string(bytes);
        d->received(nb);
        owner->sync(*d);
    }
    // Handshake to state 4 with a 32-bit preset; drops the opening requests.
    void open(int32_t w = 8, int32_t h = 4) {
        start();
        feed(handshake_39(w, h));
        ASSERT_EQ(owner->last_state(), decoder::state_normal);
        owner->take_sent();
    }

    tarq::refc_obj<recording_owner> owner;
    tarq::refc_obj<decoder> d;
};

TEST_F(decoder_test, creation_reports_initial_settings) {
    start(nullptr);
    owner->sync(*d);
    std::lock_guard<std::mutex> g(owner->lock);
    // The reports come in this order as soon as the decoder exists, before the server has sent a
    // byte. The lock is needed because the decoder's executor writes the list.
    EXPECT_EQ(owner->calls, (std::vector<std::string>{"unicode_state 001", "clipboard_state 1",
                                                      "control_view_state 1", "black_screen 0",
                                                      "desktop_driver 0"}));
}

TEST_F(decoder_test, versions_are_answered_or_refused) {
    struct row {
        const char* server;
        const char* answer; // null: refused
        bool flag_on;
    };
    // Versions 3.7 to 3.9 are echoed, and 3.15 and 4.0 get 3.9, the highest the decoder speaks.
    // 10.0 is refused with the flag on and answered with 3.9 when it is off.
    const row rows[] = {
        {"RFB 003.003\n", nullptr, true},          {"RFB 003.007\n", "RFB 003.007\n", true},
        {"RFB 003.008\n", "RFB 003.008\n", true},  {"RFB 003.009\n", "RFB 003.009\n", true},
        {"RFB 003.015\n", "RFB 003.009\n", true},  {"RFB 004.000\n", "RFB 003.009\n", true},
        {"RFB 010.000\n", nullptr, true},          {"RFB 003.100\n", nullptr, true},
        {"RFB 010.000\n", "RFB 003.009\n", false}, {"XYZ 003.008\n", nullptr, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.server);
        flag::testing::scoped_flag f(disconnect_flag, r.flag_on);
        owner = tarq::make_refc<recording_owner>();
        start(nullptr);
        feed(r.server);
        if (r.answer) {
            EXPECT_EQ(owner->take_sent(), r.answer);
            EXPECT_EQ(owner->last_state(), decoder::state_security);
        } else {
            EXPECT_EQ(owner->take_sent(), "");
            // The close can come after the sync in feed() has returned, so it is waited for.
            EXPECT_TRUE(owner->wait_until([&] { return owner->closes == 1; }));
        }
        TearDown();
    }
}

TEST_F(decoder_test, version_3_7_expects_no_security_result) {
    start();
    feed("RFB 003.007\n");
    // In version 3.7 a server that is told type 1 sends no security result. The decoder therefore
    // sends the type and ClientInit together and waits for the server's init message.
    feed(server_bytes([](vask::stream_out& out) { vask::write_security_types(out, {2, 1}); }));
    EXPECT_EQ(owner->take_sent(), std::string("RFB 003.007\n") + "\x01\x01");
    EXPECT_EQ(owner->last_state(), decoder::state_server_init);
}

TEST_F(decoder_test, security_lists) {
    struct row {
        std::vector<uint8_t> types;
        const char* error; // null: accepted
    };
    // Type 2 is password authentication, which the decoder does not offer. With {2, 1} it passes
    // over the first entry and takes the 1, so the server's order does not decide.
    const row rows[] = {
        {{2}, "unsupported auth scheme"}, {{2, 1}, nullptr}, {{}, "no auth scheme"}};
    for (const row& r : rows) {
        owner = tarq::make_refc<recording_owner>();
        tarq_test::log_capture log;
        start(nullptr);
        // The version and the list arrive in one buffer, so the decoder has to go on parsing what
        // is left after the version line.
        feed("RFB 003.008\n" + server_bytes([&](vask::stream_out& out) {
                 vask::write_security_types(out, r.types);
             }));
        if (r.error) {
            EXPECT_TRUE(
                log.has(std::string("vask_decoder: exception; proto_state:1 update_left:0 exc:") +
                        r.error));
        } else {
            // Unlike 3.7, version 3.8 sends a result even for type 1. ClientInit is held back
            // until it comes, so just the type byte follows the version.
            EXPECT_EQ(owner->take_sent(), "RFB 003.008\n\x01");
            EXPECT_EQ(owner->last_state(), decoder::state_security_result);
        }
        TearDown();
    }
}

TEST_F(decoder_test, split_handshake_is_parsed_once_and_requests_the_preset) {
    start("VASK_24_lowest_lossy");
    const std::string server = handshake_39(8, 4);
    // Each byte is parsed on its own, so nearly every call finds an incomplete message. The
    // decoder has to keep it and answer once when it is whole; the list of states below would show
    // a step taken twice.
    for (char c : server)
        feed(std::string(1, c));
    EXPECT_EQ(owner->last_state(), decoder::state_normal);
    vask::PixelFormat format;
    // The default PixelFormat is the 32-bit one this preset asks for. The 2 and 1 are the preset's
    // quality and lossy refresh values.
    EXPECT_EQ(owner->take_sent(), client_opening(format, vask::enc_jpeg, {0, 0, 8, 4}, 2, 1));
    std::lock_guard<std::mutex> g(owner->lock);
    EXPECT_EQ(owner->states, (std::vector<int32_t>{1, 2, 3, 4}));
    EXPECT_EQ(owner->sizes, (std::vector<vask::Size>{{8, 4}}));
    // The server never sent a PixelFormat rectangle: the recording learns of the switch.
    EXPECT_FALSE(owner->recorded.empty());
}

TEST_F(decoder_test, high_speed_requests_a_colour_mapped_format_and_zrle_first) {
    // No preset is set, so this also checks the default: 8-bit pixels that index a palette, with
    // the channel fields cleared because they have no meaning without true colour.
    start(nullptr);
    feed(handshake_39(8, 4));
    vask::PixelFormat format;
    format.bpp = 8;
    format.depth = 8;
    format.true_colour = 0;
    format.red = format.green = format.blue = {0, 0, 0, 0};
    EXPECT_EQ(owner->take_sent(), client_opening(format, vask::enc_zrle, {0, 0, 8, 4}, 0, 0));
}

TEST_F(decoder_test, raw_update_is_drawn_presented_and_followed_by_one_request) {
    open();
    // The rectangle covers x 2 to 4 and y 1 to 2. The checks look at two opposite corners and at
    // (1, 1), just left of it, which must still be 0. The top byte sent is 0, so the FF in the
    // frame comes from the decoder.
    feed(update_header(1) + rect_header({2, 1, 3, 2}, vask::enc_raw) + raw_pixels(6, 0x00123456));
    auto frame = owner->frame(0);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->pixel(2, 1), 0xFF123456u);
    EXPECT_EQ(frame->pixel(4, 2), 0xFF123456u);
    EXPECT_EQ(frame->pixel(1, 1), 0u);
    EXPECT_EQ(frame->presents(), 1);
    // The presented statistic is added on the executor, then the request goes out.
    owner->sync(*d);
    EXPECT_EQ(owner->take_sent(), incremental_request({0, 0, 8, 4}));
}

// w x h little-endian 32-bit pixels of pattern(x, y).
uint32_t pattern(int32_t x, int32_t y) {
    // Within 600 x 600 no two pixels share a value: 31 and 977 have no common factor, so a clash
    // needs columns 977 apart, and the largest value, 599 * 1008 = 603792, stays below the mask. A
    // shifted or swapped row therefore shows up.
    return static_cast<uint32_t>(x * 31 + y * 977) & 0xFFFFFF;
}

std::string raw_pattern(int32_t w, int32_t h) {
    std::string s;
    s.reserve(std::size_t(w) * h * 4);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            for (int b = 0; b < 4; ++b)
                s.push_back(static_cast<char>(pattern(x, y) >> (8 * b)));
    return s;
}

TEST_F(decoder_test, raw_rect_in_pieces_draws_the_whole_rect_once) {
    // The small square is 16384 pixel bytes, sent one at a time. The large one is 1440000, which
    // makes 987 pieces of 1460 bytes, 88 of 16384, or 2 of 1 MiB, so one case ends in the middle
    // of the data just once.
    struct piece_case {
        int32_t side;
        std::size_t piece;
    } cases[] = {{64, 1}, {600, 1460}, {600, 16384}, {600, std::size_t{1} << 20}};
    for (const piece_case& c : cases) {
        SCOPED_TRACE(c.piece);
        // Each case gets a new owner and decoder, so the count of presentations starts at zero.
        TearDown();
        SetUp();
        open(c.side, c.side);
        const std::string update = update_header(1) +
                                   rect_header({0, 0, c.side, c.side}, vask::enc_raw) +
                                   raw_pattern(c.side, c.side);
        for (std::size_t at = 0; at < update.size(); at += c.piece) {
            netbuf nb;
            nb.append_bytes(update.data() + at, std::min(c.piece, update.size() - at));
            // No sync between the pieces: they may pile up, and the parser can find one or many at
            // a time.
            d->received(nb);
        }
        owner->sync(*d);
        auto frame = owner->frame(0);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->presents(), 1);
        // Counting the wrong pixels gives one failure with a number, where a check per pixel could
        // print 360000.
        int wrong = 0;
        for (int32_t y = 0; y < c.side; ++y)
            for (int32_t x = 0; x < c.side; ++x)
                wrong += frame->pixel(x, y) != (0xFF000000u | pattern(x, y));
        EXPECT_EQ(wrong, 0);
    }
}

TEST_F(decoder_test, stop_completes_while_a_large_rect_is_pending) {
    constexpr int32_t side = 4096;
    constexpr std::size_t segment = 1460;
    open(side, side);
    netbuf header =
        netbuf::from_string(update_header(1) + rect_header({0, 0, side, side}, vask::enc_raw));
    d->received(header);
    // All of the rectangle's 64 MiB but its last byte, one TCP segment at a time.
    const std::string pixels = raw_pixels(segment / 4, 0x00404040);
    const std::size_t total = std::size_t(side) * side * 4 - 1;
    for (std::size_t at = 0; at < total; at += segment) {
        netbuf nb;
        nb.append_bytes(pixels.data(), std::min(segment, total - at));
        d->received(nb);
    }
    // The stop is queued behind 45965 pieces, the last of them 1423 bytes long, so it has to wait
    // until the decoder has taken them all in.
    d->stop();
    // Bounded generously: when every arrival made the whole input contiguous
    // again, the stop waited minutes behind the backlog.
    EXPECT_TRUE(owner->wait_until([&] { return owner->closes == 1; }, 60000));
    EXPECT_EQ(owner->last_state(), decoder::state_stopped);
    auto frame = owner->frame(0);
    // The rectangle lacks its last byte, so it cannot be finished: there may be a frame by now,
    // but nothing may have been presented.
    EXPECT_TRUE(!frame || frame->presents() == 0);
}

TEST_F(decoder_test, no_request_while_a_presented_frame_is_outstanding_or_invisible) {
    // The frame now holds each presentation until the test calls present_pending(), which stands
    // for a host that is slow to show the picture.
    owner->present_at_once = false;
    open();
    feed(update_header(1) + rect_header({0, 0, 1, 1}, vask::enc_raw) + raw_pixels(1, 1));
    EXPECT_EQ(owner->take_sent(), "");
    d->visible(false);
    // The one held presentation completes while the view is invisible. That alone must not bring a
    // request; it goes out once the view is visible again.
    EXPECT_EQ(owner->frame(0)->present_pending(), 1);
    owner->sync(*d);
    EXPECT_EQ(owner->take_sent(), "");
    d->visible(true);
    owner->sync(*d);
    EXPECT_EQ(owner->take_sent(), incremental_request({0, 0, 8, 4}));
}

TEST_F(decoder_test, empty_update_requests_again_after_a_delay) {
    open();
    feed(update_header(0));
    EXPECT_EQ(owner->last_state(), decoder::state_normal);
    // An update with no rectangles presents nothing, so no presentation can trigger the next
    // request. A timer does, and sync does not wait for timers.
    EXPECT_TRUE(owner->wait_until([&] { return !owner->sent.empty(); }));
    EXPECT_EQ(owner->take_sent(), incremental_request({0, 0, 8, 4}));
}

TEST_F(decoder_test, scripted_updates) {
    struct row {
        const char* name;
        std::string bytes;
        int32_t state; // after the bytes
    };
    netbuf regions;
    // The two monitors stand side by side, 6 and 4 wide and both 3 high, which gives the 10 x 3
    // size expected below.
    vask::monitor_record m1{{0, 0, 6, 3}, 1}, m2{{6, 0, 4, 3}, 1};
    vask::write_monitor_record(regions, m2);
    vask::write_monitor_record(regions, m1);
    netbuf_packet::push_int32(regions, 2);
    netbuf keys;
    // Two entries for the same key, pushed as true and then false. The owner is expected to end
    // with false.
    netbuf_packet::push_uint32(keys, 0x41);
    netbuf_packet::push_bool(keys, true);
    netbuf_packet::push_uint32(keys, 0x41);
    netbuf_packet::push_bool(keys, false);
    netbuf_packet::push_int32(keys, 2);
    flag::testing::scoped_flag keyboard(keyboard_state_flag, true);
    // State 4 means the update is complete, 5 that rectangles are still due. The first row
    // announces five rectangles and sends one, which ends the update early. The second announces
    // 32768 and sends one, so 32767 are open; read as a signed number the count would be negative.
    const row rows[] = {
        {"back buffer h = 0 ends the update",
         update_header(5) + rect_header({1, 0, 0, 0}, vask::enc_back_buffer), 4},
        {"rectangle count 0x8000 is unsigned",
         update_header(0x8000) + rect_header({0, 0, 0, 0}, vask::enc_cursor_pos), 5},
        {"update options without a zrle stream",
         update_header(1) +
             rect_header({0x2 | 0x4 | 0x10 | 0x20, 0, 0, 3}, vask::enc_update_options),
         4},
        {"focus rect pause", update_header(1) + rect_header({0, 5, 1, 1}, vask::enc_focus_rect), 4},
        {"region streams",
         update_header(1) + rect_header({0, 0, 0, 0}, vask::enc_region_streams) +
             packet_payload(regions),
         4},
        {"keyboard state",
         update_header(1) + rect_header({0, 0, 0, 0}, vask::enc_keyboard_state) +
             packet_payload(keys),
         4},
        {"colour map", server_bytes([](vask::stream_out& out) {
             // 250 + 6 = 256, the very end of the palette, is still valid. The error rows of the
             // next test go past it.
             vask::color_map_entries map;
             map.first = 250;
             map.count = 6;
             vask::write_color_map(out, false, map);
         }),
         4},
        {"bell and drag and drop", std::string("\x02\x0c\x00\x00\x02\x00", 6), 4},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        owner = tarq::make_refc<recording_owner>();
        tarq_test::log_capture log;
        open(8, 4);
        feed(r.bytes);
        EXPECT_EQ(owner->last_state(), r.state);
        EXPECT_EQ(owner->closes, 0);
        {
            std::lock_guard<std::mutex> g(owner->lock);
            // The extra checks are chosen by the row's name, so a row that is renamed has to be
            // renamed here too, or its checks are skipped.
            if (std::string(r.name) == "update options without a zrle stream") {
                EXPECT_EQ(owner->calls.back(), "desktop_driver 3");
                EXPECT_TRUE(log.has("vask_decoder: zip clipboard enabled"));
            } else if (std::string(r.name) == "focus rect pause") {
                EXPECT_TRUE(log.has("vask_decoder: pausing stream"));
            } else if (std::string(r.name) == "region streams") {
                EXPECT_EQ(owner->sizes.back(), (vask::Size{10, 3}));
                EXPECT_EQ(owner->monitor_counts.back(), 2u);
            } else if (std::string(r.name) == "keyboard state") {
                EXPECT_EQ(owner->key_states, (std::map<uint32_t, bool>{{0x41, false}}));
            }
        }
        TearDown();
    }
}

TEST_F(decoder_test, protocol_errors_stop_the_stream_only_with_the_flag) {
    struct row {
        const char* error;
        std::string bytes;
    };
    auto huge = [](vask::stream_out& out) { out.write_u8(0); };
    (void)huge;
    // Sizes are judged against the 8 x 4 picture: 6 + 3 = 9 is too wide, and a 2 x 2 copy from (7,
    // 3) leaves it on both sides. The keyboard state is refused here because its flag is not set.
    // The last row packs 5 MiB of one letter, small on the wire, so the limit has to apply to the
    // unpacked text.
    const row rows[] = {
        {"invalid update sizes", update_header(1) + rect_header({6, 0, 3, 1}, vask::enc_raw)},
        {"invalid update sizes",
         update_header(1) + rect_header({0, 0, 2, 2}, vask::enc_copy_rect) +
             server_bytes([](vask::stream_out& out) { vask::write_point(out, 7, 3); })},
        {"invalid color map", server_bytes([](vask::stream_out& out) {
             out.write_u8(1);
             out.write_u8(0);
             // The range 200 + 100 = 300 passes the 256 palette entries. All 100 entries of three
             // channels follow, so the refusal is not about missing data.
             out.write_u16(200);
             out.write_u16(100);
             for (int i = 0; i < 300; ++i)
                 out.write_u16(0);
         })},
        {"invalid cursor size", update_header(1) + rect_header({0, 0, 9, 4}, vask::enc_cursor)},
        {"unsupported backbuffer idx",
         update_header(1) + rect_header({2, 0, 0, 0}, vask::enc_back_buffer)},
        {"This encoding is not supported.",
         update_header(1) + rect_header({0, 0, 1, 1}, vask::enc_hextile)},
        {"unsupported encoding type",
         update_header(1) + rect_header({0, 0, 1, 1}, vask::enc_x_cursor)},
        {"invalid update type - keyboard state",
         update_header(1) + rect_header({0, 0, 0, 0}, vask::enc_keyboard_state)},
        {"unknown message", std::string("\x07", 1)},
        {"invalid desktop size",
         update_header(1) + rect_header({0, 0, 0, 5}, vask::enc_desktop_size)},
        {"invalid pixel format", update_header(1) +
                                     rect_header({0, 0, 0, 0}, vask::enc_pixel_format) +
                                     pixel_format_bytes(32, 0, 8)},
        {"invalid pixel format", update_header(1) +
                                     rect_header({0, 0, 0, 0}, vask::enc_pixel_format) +
                                     pixel_format_bytes(32, 255, 32)},
        {"cut text too long", update_header(1) +
                                  rect_header({0x20, 0, 0, 0}, vask::enc_update_options) +
                                  zipped_cut_text(std::string(5u << 20, 'a'))},
    };
    for (bool flag_on : {true, false}) {
        for (const row& r : rows) {
            SCOPED_TRACE(std::string(r.error) + (flag_on ? " on" : " off"));
            flag::testing::scoped_flag f(disconnect_flag, flag_on);
            owner = tarq::make_refc<recording_owner>();
            tarq_test::log_capture log;
            open(8, 4);
            const int32_t before = owner->last_state();
            feed(r.bytes);
            bool found = false;
            // The logged line also holds the protocol state and the rectangles left, which differ
            // from row to row, so the search is for the part with the error text.
            for (const std::string& line : log.lines())
                found |= line.find(std::string("exc:") + r.error) != std::string::npos;
            EXPECT_TRUE(found);
            if (flag_on) {
                EXPECT_TRUE(owner->wait_until([&] { return owner->closes == 1; }));
                EXPECT_EQ(owner->last_state(), decoder::state_stopped);
            } else {
                // With the flag off the error is logged just the same, but the decoder does not
                // close or enter the stopped state.
                EXPECT_EQ(owner->closes, 0);
                EXPECT_NE(owner->last_state(), decoder::state_stopped);
                (void)before;
            }
            TearDown();
        }
    }
}

// 61440 x 16385 passes the side checks but is 4 GiB of 32-bit pixels.
TEST_F(decoder_test, oversized_framebuffers_are_refused_before_the_host_sees_them) {
    struct row {
        const char* error;
        bool in_server_init;
    };
    const row rows[] = {{"invalid framebuffer size", true}, {"invalid desktop size", false}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.error);
        owner = tarq::make_refc<recording_owner>();
        tarq_test::log_capture log;
        // A size can reach the decoder in two places, the server's init message and a later
        // desktop size rectangle. Both have to refuse it.
        if (r.in_server_init) {
            start();
            feed(handshake_39(61440, 16385));
        } else {
            open(8, 4);
            feed(update_header(1) + rect_header({0, 0, 61440, 16385}, vask::enc_desktop_size));
        }
        bool found = false;
        for (const std::string& line : log.lines())
            found |= line.find(std::string("exc:") + r.error) != std::string::npos;
        EXPECT_TRUE(found);
        {
            // In the second row the list already holds the 8 x 4 of the handshake, so each size is
            // checked against the limit; the list need not be empty.
            std::lock_guard<std::mutex> g(owner->lock);
            for (const vask::Size& size : owner->sizes)
                EXPECT_LE(uint64_t(size.w) * uint64_t(size.h), vask::max_framebuffer_pixels);
            EXPECT_TRUE(owner->frames.empty());
        }
        TearDown();
    }
}

TEST_F(decoder_test, colour_map_feeds_the_8_bit_palette) {
    start("high_speed");
    feed(handshake_39(8, 4));
    // The map comes before the pixels that use it. Channels are 16 bits wide and the high byte is
    // kept, so AB00, CD00 and EF00 become ABCDEF.
    feed(server_bytes([](vask::stream_out& out) {
        vask::color_map_entries map;
        map.first = 5;
        map.count = 1;
        map.entries[5] = {0xAB00, 0xCD00, 0xEF00};
        vask::write_color_map(out, false, map);
    }));
    // The preset uses 8-bit pixels, so a single byte is the whole picture data, and its value 5 is
    // the index set above.
    feed(update_header(1) + rect_header({1, 1, 1, 1}, vask::enc_raw) + std::string(1, '\x05'));
    ASSERT_TRUE(owner->frame(0));
    EXPECT_EQ(owner->frame(0)->pixel(1, 1), 0xFFABCDEFu);
}

TEST_F(decoder_test, cursor_reaches_the_frame_and_a_repeat_is_not_presented) {
    open();
    // 2 x 2 pixels, then the mask rows (1 byte each).
    const std::string cursor = rect_header({1, 1, 2, 2}, vask::enc_cursor) +
                               raw_pixels(4, 0xFF0000) + std::string("\xC0\x40", 2);
    // In the mask C0 shows both pixels of the upper row and 40 just the right one of the lower.
    // The pixel rectangle and the cursor share one update, hence one presentation.
    feed(update_header(2) + rect_header({0, 0, 1, 1}, vask::enc_raw) + raw_pixels(1, 7) + cursor);
    auto frame = owner->frame(0);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->cursor_size(), (tarq_abi::frame_size{2, 2}));
    EXPECT_EQ(frame->presents(), 1);
    owner->sync(*d);
    owner->take_sent();
    // The same cursor again changes nothing, so there is no presentation, and with it no request
    // on that path.
    feed(update_header(1) + cursor);
    EXPECT_EQ(frame->presents(), 1);
    // The retry asks again after 100 ms instead.
    EXPECT_TRUE(owner->wait_until([&] { return !owner->sent.empty(); }));
    EXPECT_EQ(owner->take_sent(), incremental_request({0, 0, 8, 4}));
}

TEST_F(decoder_test, desktop_size_replaces_frames_and_reports) {
    open();
    // Drawing one pixel makes the first frame exist, so that there is something for the size
    // change to replace.
    feed(update_header(1) + rect_header({0, 0, 1, 1}, vask::enc_raw) + raw_pixels(1, 7));
    auto first = owner->frame(0);
    ASSERT_TRUE(first);
    owner->sync(*d);
    owner->take_sent();
    feed(update_header(1) + rect_header({0, 0, 8, 4}, vask::enc_desktop_size));
    EXPECT_EQ(owner->frame(1).get(), nullptr); // same size: nothing changes
    owner->sync(*d);
    owner->take_sent();
    feed(update_header(1) + rect_header({0, 0, 16, 9}, vask::enc_desktop_size));
    // A real change closes the old frame and makes the new one at once, before any pixels for it
    // arrive. The focus reported afterwards is the whole new picture.
    EXPECT_TRUE(first->closed());
    auto second = owner->frame(1);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->size(), (tarq_abi::frame_size{16, 9}));
    std::lock_guard<std::mutex> g(owner->lock);
    EXPECT_EQ(owner->focus_reports.back(), (Rect{0, 0, 16, 9}));
}

TEST_F(decoder_test, local_focus_of_1x1_is_none_and_forces_a_full_request) {
    open();
    // A 1 x 1 focus counts as no focus, so the request covers the whole 8 x 4 picture. It is also
    // not incremental, although the same call with a real focus below gives an incremental one.
    d->set_focus({2, 2, 1, 1});
    d->request_update(true);
    owner->sync(*d);
    vask::update_request full;
    full.rect = {0, 0, 8, 4};
    full.focus_off = 1;
    full.clip_off = 1;
    EXPECT_EQ(owner->take_sent(),
              server_bytes([&](vask::stream_out& out) { vask::write_update_request(out, full); }));
    d->set_focus({2, 1, 4, 2});
    d->request_update(true);
    owner->sync(*d);
    EXPECT_EQ(owner->take_sent(), incremental_request({2, 1, 4, 2}));
}

TEST_F(decoder_test, stop_twice_closes_once_and_ignores_later_bytes) {
    open();
    // The second stop must not report a second close.
    d->stop();
    d->stop();
    EXPECT_TRUE(owner->wait_until([&] { return owner->closes == 1; }));
    // Nothing reaches the owner after the stop, so absence is all there is to see.
    netbuf nb = netbuf::from_string(update_header(0));
    d->received(nb);
    // Success here is the wait running out, so this test takes at least 300 ms.
    EXPECT_FALSE(
        owner->wait_until([&] { return !owner->sent.empty() || owner->closes != 1; }, 300));
}

TEST_F(decoder_test, layout_change_reaches_the_frame_on_the_executor) {
    flag::testing::scoped_flag f("2022-11-08 PELMORA-6155 update input method on layout change",
                                 true);
    open();
    feed(update_header(1) + rect_header({0, 0, 1, 1}, vask::enc_raw) + raw_pixels(1, 7));
    // The same layout is reported twice and the frame hears of it once. The frame has to exist
    // first, which is what the pixel above is for.
    d->layout_changed(2);
    d->layout_changed(2);
    owner->sync(*d);
    EXPECT_EQ(owner->frame(0)->input_method_changes(), 1);
}

TEST(quality_presets_test, listed_presets) {
    // The list starts with an unrelated entry: the count of 15 shows that the function replaces
    // the content and does not append to it.
    std::vector<std::map<std::string, std::string>> out{{{"x", "y"}}};
    vask::list_quality_presets(out);
    ASSERT_EQ(out.size(), 15u);
    EXPECT_EQ(out.front().at("id"), "best_quality");
    EXPECT_EQ(out.front().at("text"), "Quality Optimized");
    EXPECT_EQ(out.back().at("id"), "VASK_16_lowest_lossy");
    int rows = 0;
    // The table ends with a row whose name is null. It has 17 presets, two more than the list
    // offers, so not every usable name is shown.
    while (vask::quality_presets[rows].name)
        ++rows;
    EXPECT_EQ(rows, 17);
}

TEST_F(decoder_test, unknown_and_empty_presets_change_nothing) {
    tarq_test::log_capture log;
    start(nullptr);
    // An unknown name is logged and skipped and an empty one is skipped; the valid preset after
    // them still takes effect.
    d->set_quality("unknown");
    d->set_quality("");
    d->set_quality("best_quality_ZRLE");
    feed(handshake_39(8, 4));
    EXPECT_TRUE(log.has("vask_decoder: invalid pixel format unknown"));
    vask::PixelFormat format;
    format.bpp = 16;
    format.depth = 16;
    // 5-6-5 colour. Each channel gives its maximum, half of that rounded down, its shift and its
    // mask, so red is 31, 15, 11 and 31 shifted by 11.
    format.red = {31, 15, 11, 31u << 11};
    format.green = {63, 31, 5, 63u << 5};
    format.blue = {31, 15, 0, 31};
    EXPECT_EQ(owner->take_sent(), client_opening(format, vask::enc_zrle, {0, 0, 8, 4}, 0, 0));
}

TEST_F(decoder_test, statistics) {
    std::map<std::string, std::string> described;
    decoder::describe_statistics(described);
    EXPECT_EQ(described.size(), 15u);
    EXPECT_EQ(described.at("fps"), "avg. of frames per second in 2s interval");
    open();
    // The owner reads the statistics on its own thread while the executor adds to them.
    std::atomic<bool> reading{true};
    std::thread reader([&] {
        std::map<std::string, int> v;
        while (reading)
            d->get_statistics(v);
    });
    // Taken before the first frame, so the time measured below is at least as long as the span of
    // the ten frames.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) {
        feed(update_header(1) + rect_header({0, 0, 1, 1}, vask::enc_raw) + raw_pixels(1, 7));
        // The presented frame is counted in a task of its own, which this second sync waits for.
        // Ten frames in the two-second window give 10 / 2 = 5 fps.
        owner->sync(*d);
    }
    reading = false;
    reader.join();
    std::map<std::string, int> values;
    d->get_statistics(values);
    EXPECT_EQ(values.size(), 15u);
    // Ten frames in the two-second window, unless a loaded machine took longer than that.
    if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1800)) {
        EXPECT_EQ(values.at("fps"), 5);
    } else {
        EXPECT_LE(values.at("fps"), 5);
    }
    EXPECT_GT(values.at("received_bytes"), 0);
    EXPECT_GT(values.at("send_bytes"), 0);
}

// The owner's close tells the host the view is over, and the host may end then: the last
// metrics are in by that time, not left to whichever thread drops the last reference.
TEST_F(decoder_test, last_metrics_are_recorded_before_the_owner_closes) {
    // A store that outlives every decoder; the codec keeps the metric it first finds.
    static auto* const manager = new tarq::metric::manager_implementation;
    // Has to come before the decoder is created, because the codec keeps the metric it finds
    // first. It stays set after this test, which is why the store is never deleted.
    tarq::metric::set_manager(manager);
    flag::testing::scoped_flag f(new_metrics_flag, true);
    open();
    d->mark_encoding_start();
    // The timing has to have started on the executor before the sleep, or the 5 ms would not count
    // for the preset's state.
    owner->sync(*d);
    // Time in the preset's state, so that its share is not zero.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    d->stop();
    ASSERT_TRUE(owner->wait_until([&] { return owner->closes == 1; }));
    // d still holds the decoder, so only its stop can have reported.
    auto* shares =
        tarq::metric::define_enum(manager, "vask.encoding", vask::encoding_timer::state_count);
    // bucket() returns false past the last bucket, which ends the loop. The counts are summed
    // because which bucket is hit depends on how the time was shared out, so the check asks just
    // for more than zero.
    uint32_t low = 0, high = 0, count = 0, events = 0;
    for (uint64_t i = 0; shares->bucket(i, &low, &high, &count); ++i)
        events += count;
    EXPECT_GT(events, 0u);
}

} // namespace
