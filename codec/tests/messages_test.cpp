/*
 * Checks the readers and writers of the wire messages: what a reader makes of the bytes, and which
 * bytes a writer produces. message_cases() builds a table of complete messages, each with a reader
 * and the text it must give; many of the bytes come from the writers, so the round trip is tested
 * too. The main loop cuts each message at every position and passes the pieces through
 * parse_available(), to show that a reader can start again from the message start. Further tests
 * pin exact bytes, refusals, size caps, version handling and the client's encoding list.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "codec/common/encodings.h"
#include "codec/common/messages.h"
#include "codec/testing/test_util.h"
#include "foundation/base/exception.h"
#include "foundation/flag/testing/scoped_flag.h"

using namespace vask;
using vask_test::bytes;
using vask_test::written_by;

namespace {

constexpr const char* fix_rfb_init = "2024-03-19 LIB-1445 fix possible crash in rfb init";

std::string describe(const PixelFormat& pf) {
    // The masks and the half are not sent on the wire, so this text is equal only if the reader
    // has worked them out again from maximum and shift.
    std::ostringstream s;
    s << pf.bpp << "/" << pf.depth << "/" << int(pf.big_endian) << "/" << int(pf.true_colour) << " "
      << pf.red.max << "<<" << pf.red.shift << " " << pf.green.max << "<<" << pf.green.shift << " "
      << pf.blue.max << "<<" << pf.blue.shift << " m" << pf.red.mask << "," << pf.green.mask << ","
      << pf.blue.mask << " h" << pf.red.half;
    return s.str();
}

std::string describe(const Rect& r) {
    std::ostringstream s;
    s << r.x << "," << r.y << "," << r.w << "," << r.h;
    return s.str();
}

PixelFormat rgb565() {
    PixelFormat pf;
    pf.bpp = 16;
    pf.depth = 16;
    pf.big_endian = 1;
    pf.red = {31, 0, 11, 0};
    pf.green = {63, 0, 5, 0};
    pf.blue = {31, 0, 0, 0};
    // Works out masks and halves, given as 0 above, so it must follow the maxima and shifts: red's
    // mask is 31 << 11 = 0xF800.
    pf.set_channels();
    return pf;
}

using reader = std::function<std::string(stream_in&)>;

// wire is exactly one message, and read must consume all of it and return a text to compare with
// expected.
struct message_case {
    const char* name;
    bytes wire;
    reader read;
    std::string expected;
};

// The readers outlive this function, so they capture by value. Lambdas given to written_by run at
// once and may take init, q and map by reference.
std::vector<message_case> message_cases() {
    std::vector<message_case> cases;
    auto add = [&](const char* name, bytes wire, reader read, std::string expected) {
        cases.push_back({name, std::move(wire), std::move(read), std::move(expected)});
    };
    // A string that cannot be parsed gives -1 and -1 and no exception, so callers must look at the
    // numbers.
    auto version = [](stream_in& in) {
        int32_t a, b;
        read_version(in, a, b);
        return std::to_string(a) + "." + std::to_string(b);
    };
    add("version", vask_test::as_bytes("RFB 003.009\n"), version, "3.9");
    add("version 4.1", vask_test::as_bytes("RFB 004.001\n"), version, "4.1");
    add("unparsable version", vask_test::as_bytes("RFX 003.009\n"), version, "-1.-1");
    add(
        "security types", {2, 2, 1},
        [](stream_in& in) {
            std::vector<uint8_t> t;
            read_security_types(in, t);
            return std::to_string(t.size()) + ":" + std::to_string(t[0]) + std::to_string(t[1]);
        },
        "2:21");

    server_init init{1920, 1080, rgb565(), "host\\desk"};
    auto server_init_reader = [](bool compact) {
        return [compact](stream_in& in) {
            // Each parse runs on a new stream, so a reader that needs compact mode must set it
            // every time. The expected text is the same in both modes.
            in.set_compact(compact);
            server_init got;
            read_server_init(in, got);
            return std::to_string(got.width) + "x" + std::to_string(got.height) + " " +
                   describe(got.format) + " " + got.name;
        };
    };
    const std::string init_text = "1920x1080 " + describe(rgb565()) + " host\\desk";
    add("server init", written_by([&](stream_out& o) { write_server_init(o, init); }),
        server_init_reader(false), init_text);
    add("server init compact", written_by([&](stream_out& o) { write_server_init(o, init); }, true),
        server_init_reader(true), init_text);

    // The message readers start after the type byte, so this reads it first. A wrong type comes
    // back as text and shows up in the comparison.
    auto type_then = [](uint8_t type, reader body) {
        return [type, body](stream_in& in) {
            const uint8_t t = in.read_u8();
            if (t != type) return std::string("wrong type");
            return body(in);
        };
    };
    add("set pixel format", written_by([&](stream_out& o) { write_set_pixel_format(o, rgb565()); }),
        type_then(msg_set_pixel_format,
                  [](stream_in& in) {
                      PixelFormat pf;
                      read_set_pixel_format(in, pf);
                      return describe(pf);
                  }),
        describe(rgb565()));
    // libvncserver's default shifts left in a colour-map format: not looked at.
    add("set colour-map pixel format",
        bytes{msg_set_pixel_format, 0, 0, 0, 8, 8, 0, 0, 0, 7, 0, 7, 0, 3, 16, 8, 0, 0, 0, 0},
        type_then(msg_set_pixel_format,
                  [](stream_in& in) {
                      PixelFormat pf;
                      read_set_pixel_format(in, pf);
                      return std::to_string(pf.bpp) + (pf.true_colour ? " true" : " map");
                  }),
        "8 map");

    auto encodings_reader = type_then(msg_set_encodings, [](stream_in& in) {
        std::vector<int32_t> list;
        read_set_encodings(in, list);
        std::string s;
        for (int32_t e : list)
            s += std::to_string(e) + " ";
        return s;
    });
    add("set encodings", written_by([](stream_out& o) {
            write_set_encodings(o, {16, -239, 1});
        }),
        encodings_reader, "16 -239 1 ");
    add("set encodings empty", {2, 0, 0, 0}, encodings_reader, "");

    update_request q;
    q.incremental = 1;
    q.quality = 5;
    q.focus_off = 1;
    q.rect = {10, 20, 300, 400};
    // 105010 is incremental 1, full 0, quality 5, lossy_refresh 0, focus_off 1 and clip_off 0.
    add("update request", written_by([&](stream_out& o) { write_update_request(o, q); }),
        type_then(msg_update_request,
                  [](stream_in& in) {
                      update_request r;
                      read_update_request(in, r);
                      return std::to_string(r.incremental) + std::to_string(r.full) +
                             std::to_string(r.quality) + std::to_string(r.lossy_refresh) +
                             std::to_string(r.focus_off) + std::to_string(r.clip_off) + " " +
                             describe(r.rect);
                  }),
        "105010 10,20,300,400");
    add("key event", written_by([](stream_out& o) {
            write_key_event(o, {1, 1, 0x20AC});
        }),
        type_then(msg_key_event,
                  [](stream_in& in) {
                      key_event e;
                      read_key_event(in, e);
                      return std::to_string(e.down) + " " + std::to_string(e.kind) + " " +
                             std::to_string(e.key);
                  }),
        "1 1 8364");
    // A negative coordinate comes back as 0, not as the large number that -5 would give when read
    // as unsigned.
    add("pointer event", written_by([](stream_out& o) {
            write_pointer_event(o, {3, {-5, 700}});
        }),
        type_then(msg_pointer_event,
                  [](stream_in& in) {
                      pointer_event e;
                      read_pointer_event(in, e);
                      return std::to_string(e.buttons) + " " + std::to_string(e.pos.x) + "," +
                             std::to_string(e.pos.y);
                  }),
        "3 0,700");
    // Client and server cut text differ in the type byte, 6 and 3, and share the rest. The last
    // argument of write_cut_text selects the server's.
    auto cut_reader = [](uint8_t type) {
        return [type](stream_in& in) {
            if (in.read_u8() != type) return std::string("wrong type");
            std::string text;
            uint8_t flags;
            read_cut_text(in, text, flags);
            return std::to_string(flags) + ":" + text;
        };
    };
    add("client cut text", written_by([](stream_out& o) { write_cut_text(o, "hello", 1, false); }),
        cut_reader(msg_client_cut_text), "1:hello");
    add("server cut text", written_by([](stream_out& o) { write_cut_text(o, "", 0, true); }),
        cut_reader(msg_server_cut_text), "0:");

    // negotiated says whether the compact form may be used at all, compact whether this update
    // uses it. So with it negotiated, a flag byte of 0 still means a plain update.
    auto update_reader = [](bool negotiated) {
        return [negotiated](stream_in& in) {
            if (in.read_u8() != msg_framebuffer_update) return std::string("wrong type");
            bool compact;
            uint32_t count;
            read_update_header(in, negotiated, compact, count);
            Rect r;
            int32_t enc;
            read_rect_header(in, r, enc);
            return std::to_string(compact) + " " + std::to_string(count) + " " + describe(r) + " " +
                   std::to_string(enc);
        };
    };
    auto update_bytes = [](bool compact, const Rect& r, int32_t enc) {
        return written_by([&](stream_out& o) {
            write_update_header(o, compact, 300);
            write_rect_header(o, r, enc);
        });
    };
    add("update compact", update_bytes(true, {1, 2, 640, 480}, enc_zrle), update_reader(true),
        "1 300 1,2,640,480 16");
    add("update with padding 0", update_bytes(false, {1, 2, 640, 480}, enc_jpeg),
        update_reader(true), "0 300 1,2,640,480 19");
    // Cursor positions may be negative and keep their sign in both forms, unlike those of pointer
    // events.
    add("cursor rect compact", update_bytes(true, {-1, -2, 32, 32}, enc_cursor),
        update_reader(true), "1 300 -1,-2,32,32 -239");
    add("cursor rect plain", update_bytes(false, {-1, -2, 32, 32}, enc_cursor),
        update_reader(false), "0 300 -1,-2,32,32 -239");

    // Entries are stored at their own index, so first 254 and count 2 fill places 254 and 255. The
    // 16-bit values test that nothing is cut to 8 bits.
    color_map_entries map;
    map.first = 254;
    map.count = 2;
    map.entries[254] = {1, 2, 3};
    map.entries[255] = {0xFFFF, 0, 0x8000};
    add("colour map", written_by([&](stream_out& o) { write_color_map(o, true, map); }),
        type_then(msg_colour_map,
                  [](stream_in& in) {
                      color_map_entries got;
                      read_color_map(in, true, got);
                      const colour_rgb& a = got.entries[254];
                      const colour_rgb& b = got.entries[255];
                      return std::to_string(got.first) + "+" + std::to_string(got.count) + " " +
                             std::to_string(a.r) + std::to_string(a.g) + std::to_string(a.b) + " " +
                             std::to_string(b.r) + "," + std::to_string(b.b);
                  }),
        "254+2 123 65535,32768");
    // The reader returns none of the content. What counts is that the type and 15 more bytes are
    // consumed, as the main loop checks for an empty input.
    add("console buffer", {15, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4},
        type_then(15,
                  [](stream_in& in) {
                      read_console_buffer(in);
                      return std::string("ok");
                  }),
        "ok");
    auto dnd = type_then(msg_drag_drop, [](stream_in& in) {
        read_drag_drop(in);
        return std::string("ok");
    });
    // The length is low byte first and counts its own two bytes: 5 is 2 plus abc, and 2 means no
    // payload. Below 2 it is refused, as ProtocolViolationsAndBounds shows.
    add("drag and drop", {12, 9, 9, 5, 0, 'a', 'b', 'c'}, dnd, "ok");
    add("drag and drop without payload", {12, 9, 9, 2, 0}, dnd, "ok");
    add(
        "point", written_by([](stream_out& o) { write_point(o, 7, 65535); }, true),
        [](stream_in& in) {
            in.set_compact(true);
            Point p;
            read_point(in, p);
            return std::to_string(p.x) + "," + std::to_string(p.y);
        },
        "7,65535");
    return cases;
}

// The parse loop of both ends: commit, stop when nothing is left, parse one
// message; a message that is not all there stays for the next arrival.
std::vector<std::string> parse_available(netbuf& input, const reader& read) {
    std::vector<std::string> got;
    stream_in_nb in(&input);
    try {
        // commit() drops what the last message used and returns false when the input is empty. If
        // read() throws incomplete, nothing is added to got, and the bytes since the last commit
        // stay in input.
        while (in.commit())
            got.push_back(read(in));
    } catch (const incomplete&) {
    }
    return got;
}

} // namespace

TEST(Messages, EveryReaderRestartsFromTheMessageStart) {
    for (const message_case& c : message_cases()) {
        SCOPED_TRACE(c.name);
        // Both ends are included: at 0 nothing has arrived, and at size() the message comes in one
        // piece. A 12-byte version is tried 13 times.
        for (std::size_t split = 0; split <= c.wire.size(); ++split) {
            netbuf input;
            input.append_bytes(c.wire.data(), split);
            std::vector<std::string> got = parse_available(input, c.read);
            if (split < c.wire.size()) {
                EXPECT_TRUE(got.empty()) << "split " << split;
                EXPECT_EQ(input.size(), split) << "bytes of an unfinished message were consumed";
                input.append_bytes(c.wire.data() + split, c.wire.size() - split);
                got = parse_available(input, c.read);
            }
            // ASSERT protects got[0] below. A reader that took too few bytes would leave a rest,
            // which could be parsed as a second message.
            ASSERT_EQ(got.size(), 1u) << "split " << split;
            EXPECT_EQ(got[0], c.expected);
            EXPECT_TRUE(input.empty());
        }
    }
}

TEST(Messages, TwoMessagesInOneBufferAreBothRead) {
    bytes wire = written_by([](stream_out& o) {
        write_key_event(o, {1, 0, 0x61});
        write_key_event(o, {0, 0, 0x61});
    });
    netbuf input;
    // Each key event is 8 bytes, so 15 of 16 arrive: the first is read and consumed, and 7 bytes
    // of the second wait for the last one.
    input.append_bytes(wire.data(), wire.size() - 1);
    auto read = [](stream_in& in) {
        in.read_u8();
        key_event e;
        read_key_event(in, e);
        return std::to_string(e.down);
    };
    EXPECT_EQ(parse_available(input, read), std::vector<std::string>{"1"});
    EXPECT_EQ(input.size(), 7u);
    input.append_bytes(&wire.back(), 1);
    EXPECT_EQ(parse_available(input, read), std::vector<std::string>{"0"});
}

TEST(Messages, WireFormsByteForByte) {
    EXPECT_EQ(written_by([](stream_out& o) { write_pixel_format(o, PixelFormat()); }),
              (bytes{32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0}));
    // Type 2, a zero byte, a 16-bit count, then 32-bit numbers high byte first: -239 is
    // 0xFFFFFF11.
    EXPECT_EQ(written_by([](stream_out& o) {
                  write_set_encodings(o, {-239, 16});
              }),
              (bytes{2, 0, 0, 2, 0xFF, 0xFF, 0xFF, 0x11, 0, 0, 0, 16}));
    update_request q;
    q.incremental = 1;
    q.full = 1;
    q.quality = 7;
    q.lossy_refresh = 1;
    q.focus_off = 1;
    q.clip_off = 1;
    q.rect = {1, 2, 3, 4};
    // The options share one byte: five single bits and three for quality, so all set at quality 7
    // gives 0xFF.
    EXPECT_EQ(written_by([&](stream_out& o) { write_update_request(o, q); }),
              (bytes{3, 0xFF, 0, 1, 0, 2, 0, 3, 0, 4}));
    EXPECT_EQ(written_by([](stream_out& o) { write_cut_text(o, "ab", 1, false); }),
              (bytes{6, 1, 0, 0, 0, 0, 0, 2, 'a', 'b'}));
    EXPECT_EQ(written_by([](stream_out& o) { write_cut_text(o, "ab", 0, true); }),
              (bytes{3, 0, 0, 0, 0, 0, 0, 2, 'a', 'b'}));
    // Compact form: type 0, flag 1, count 2. 200 goes out as 0x80C8, two bytes with the top bit
    // set. In the second rectangle the positions carry their sign in the lowest bit, so -1 is 1 *
    // 2 + 1 = 3 and 5 is 10. The encoding -207 takes 0xE0 and then all 32 bits.
    EXPECT_EQ(written_by([](stream_out& o) {
                  write_update_header(o, true, 2);
                  write_rect_header(o, {0, 0, 200, 16}, enc_jpeg);
                  write_rect_header(o, {-1, 5, 1, 1}, enc_focus_rect);
              }),
              (bytes{0, 1, 2, 0, 0, 0x80, 200, 16, 19, 3, 10, 1, 1, 0xE0, 0xFF, 0xFF, 0xFF, 0x31}));
    // Plain numbers everywhere: the encoding as a big-endian s32.
    EXPECT_EQ(written_by([](stream_out& o) {
                  write_rect_header(o, {1, 2, 3, 4}, enc_desktop_size);
              }),
              (bytes{0, 1, 0, 2, 0, 3, 0, 4, 0xFF, 0xFF, 0xFF, 0x21}));
    // Compact mode does not shorten a string's length, which stays 32 bits.
    EXPECT_EQ(written_by([](stream_out& o) { write_string(o, "abc"); }, true),
              (bytes{0, 0, 0, 3, 'a', 'b', 'c'}));
}

TEST(Messages, ProtocolViolationsAndBounds) {
    struct violation {
        const char* name;
        bytes wire;
        std::function<void(stream_in&)> read;
        const char* error;
    };
    auto pixel_format = [](stream_in& in) {
        PixelFormat pf;
        read_pixel_format(in, pf);
    };
    auto cut = [](stream_in& in) {
        std::string t;
        uint8_t f;
        read_cut_text(in, t, f);
    };
    // A channel's shift must be smaller than the pixel size, so the three shift cases sit exactly
    // on the limit: 32 of 32, 16 of 16, 8 of 8. The two lengths are written out as numbers,
    // 0x400001 = 4194305 for cut text and 0x100001 = 1048577 for strings, and must follow if a cap
    // is raised.
    const violation cases[] = {
        {"24 bits per pixel",
         {24, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0},
         pixel_format,
         "invalid pixel format"},
        {"colour map at 16 bpp",
         {16, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         pixel_format,
         "invalid pixel format"},
        {"true colour max 0",
         {32, 24, 0, 1, 0, 255, 0, 0, 0, 255, 16, 8, 0, 0, 0, 0},
         pixel_format,
         "invalid pixel format"},
        {"shift of 32",
         {32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 32, 8, 0, 0, 0, 0},
         pixel_format,
         "invalid pixel format"},
        {"shift of 16 at 16 bpp",
         {16, 16, 0, 1, 0, 31, 0, 63, 0, 31, 16, 5, 0, 0, 0, 0},
         pixel_format,
         "invalid pixel format"},
        {"shift of 8 at 8 bpp",
         {8, 8, 0, 1, 0, 7, 0, 7, 0, 3, 8, 0, 0, 0, 0, 0},
         pixel_format,
         "invalid pixel format"},
        // Refused from the length alone, before the text has arrived.
        {"cut text above the cap", {0, 0, 0, 0x00, 0x40, 0x00, 0x01}, cut, "cut text too long"},
        {"string above the cap",
         {0x00, 0x10, 0x00, 0x01},
         [](stream_in& in) {
             std::string s;
             read_string(in, s);
         },
         "string too long"},
        {"drag and drop length 1", {0, 0, 1, 0}, read_drag_drop, "invalid drag&drop length"},
        {"drag and drop length 0", {0, 0, 0, 0}, read_drag_drop, "invalid drag&drop length"},
    };
    for (const violation& v : cases) {
        SCOPED_TRACE(v.name);
        stream_in_mem in(v.wire.data(), v.wire.size());
        try {
            v.read(in);
            ADD_FAILURE() << "accepted";
        } catch (const tarq::exception& e) {
            EXPECT_STREQ(e.what(), v.error);
        }
    }

    // A palette format's maxima may be 0; the cap itself is accepted.
    const bytes palette = {8, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    stream_in_mem p(palette.data(), palette.size());
    EXPECT_NO_THROW(pixel_format(p));
    std::string at_cap(max_cut_text_bytes, 'x');
    const bytes wire = written_by([&](stream_out& o) { write_cut_text(o, at_cap, 0, true); });
    stream_in_mem c(wire.data() + 1, wire.size() - 1);
    std::string text;
    uint8_t flags;
    read_cut_text(c, text, flags);
    EXPECT_EQ(text.size(), max_cut_text_bytes);
}

TEST(Messages, ColourMapEntriesBeyondTheTableAreDropped) {
    // A zero byte, first = 250, count = 10, then ten colours of three 16-bit values numbered 1 to
    // 30. Entry 255 is the sixth, so its blue is 6 * 3 = 18. Entries 256 to 259 have no place in
    // the table.
    const bytes wire = {0,  0,  250, 0,  10, 0,  1,  0,  2,  0,  3,  0,  4,  0,  5,  0,  6,
                        0,  7,  0,   8,  0,  9,  0,  10, 0,  11, 0,  12, 0,  13, 0,  14, 0,
                        15, 0,  16,  0,  17, 0,  18, 0,  19, 0,  20, 0,  21, 0,  22, 0,  23,
                        0,  24, 0,   25, 0,  26, 0,  27, 0,  28, 0,  29, 0,  30};
    stream_in_mem in(wire.data(), wire.size());
    color_map_entries map;
    read_color_map(in, false, map);
    EXPECT_EQ(map.first, 250u);
    EXPECT_EQ(map.count, 10u);
    EXPECT_EQ(map.entries[250].r, 1);
    EXPECT_EQ(map.entries[255].b, 18);
    // Dropped entries must still be read, or their bytes would be taken for the next message.
    EXPECT_EQ(in.avail(), 0u);
}

TEST(Messages, VersionWriterRefusesWhatIsNotTwelveBytes) {
    EXPECT_EQ(vask_test::as_string(written_by([](stream_out& o) { write_version(o, 3, 9); })),
              "RFB 003.009\n");
    for (bool fix : {true, false}) {
        flag::testing::scoped_flag f(fix_rfb_init, fix);
        stream_out_nb out;
        // 1000 makes the text 13 bytes long, which is refused with the flag on or off.
        EXPECT_THROW(write_version(out, 1000, 9), tarq::exception);
        if (fix) {
            try {
                // -1 is what read_version() gives for an unreadable string, so this is a failed
                // read passed on. The flag makes the writer refuse it although the text has the
                // right length.
                write_version(out, -1, -1);
                ADD_FAILURE();
            } catch (const tarq::exception& e) {
                EXPECT_STREQ(e.what(), "internal error");
            }
        } else {
            write_version(out, -1, -1); // "RFB -01.-01\n" happens to be twelve bytes
        }
    }
}

TEST(Messages, VersionReaderWantsTheLineFeedWithTheFix) {
    const std::string no_line_feed = "RFB 003.009X";
    for (bool fix : {true, false}) {
        flag::testing::scoped_flag f(fix_rfb_init, fix);
        stream_in_mem in(no_line_feed.data(), no_line_feed.size());
        int32_t a, b;
        read_version(in, a, b);
        // The last byte is X where a line feed belongs. With the flag the whole string counts as
        // unreadable; without it 3 and 9 are taken from the digits and the wrong last byte makes
        // no difference.
        EXPECT_EQ(a, fix ? -1 : 3);
        EXPECT_EQ(b, fix ? -1 : 9);
    }
}

TEST(Encodings, NamesAndTheViewersList) {
    EXPECT_EQ(encoding_name(-175), "PixelFormat");
    EXPECT_EQ(encoding_name(19), "JPG");
    // Numbers without a name appear as eight hex digits: -191 is 0xffffff41.
    EXPECT_EQ(encoding_name(-191), "ffffff41");
    EXPECT_EQ(encoding_name(-137), "ffffff77");

    struct list_case {
        int32_t preferred;
        bool keyboard_state;
        std::vector<int32_t> tail;
    };
    const std::vector<int32_t> head = {-239, -223, -207, -175, -143, -142, -139, -138};
    const std::vector<int32_t> middle = {-140, 123, -159, 1};
    // A preferred encoding goes first in the tail and is not repeated: 16 gives 16, 19. 0 adds
    // nothing, and 5 is put before both.
    const list_case cases[] = {
        {0, true, {19, 16}},
        {19, false, {19, 16}},
        {16, true, {16, 19}},
        {5, false, {5, 19, 16}},
    };
    for (const list_case& c : cases) {
        flag::testing::scoped_flag f("2023-11-10 PELMORA-6238 decoder read keyboard state",
                                     c.keyboard_state);
        std::vector<int32_t> expected = head;
        // -137 is offered only with the flag on, and its place is between the two fixed groups.
        if (c.keyboard_state) expected.push_back(-137);
        expected.insert(expected.end(), middle.begin(), middle.end());
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        // The 42 shows that build_client_encodings() appends and keeps what the list held.
        std::vector<int32_t> list = {42};
        build_client_encodings(list, c.preferred);
        expected.insert(expected.begin(), 42);
        EXPECT_EQ(list, expected) << c.preferred;
    }
}

TEST(PixelFormatRecord, DefaultAndComparison) {
    PixelFormat a, b;
    EXPECT_TRUE(a == b);
    EXPECT_EQ(a.red.mask, 0xFF0000u);
    EXPECT_EQ(a.green.half, 127u);
    // half follows from max, here 255 / 2 = 127, and the comparison leaves it out; shift is part
    // of the format and counts.
    b.green.half = 3;
    EXPECT_TRUE(a == b);
    b.blue.shift = 1;
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(pixel_format_valid(a));
}
