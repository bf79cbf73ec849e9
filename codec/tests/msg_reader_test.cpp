// The two message readers with handlers that record what they are told: each
// message reaches its handler once, whole, and only once all of it is there.
#include <gtest/gtest.h>

#include "codec/client/server_msg_handler.h"
#include "codec/client/server_msg_reader.h"
#include "codec/common/encodings.h"
#include "codec/common/messages.h"
#include "codec/common/monitor_layout.h"
#include "codec/server/client_msg_handler.h"
#include "codec/server/client_msg_reader.h"
#include "codec/testing/test_util.h"
#include "foundation/base/exception.h"

using namespace vask;
using vask_test::bytes;
using vask_test::written_by;

namespace {

// Joins the four fields with commas and no spaces, x and y before w and h, so {1, 2, 30, 40}
// becomes "1,2,30,40". The expected strings in both tables are spelled this way.
std::string text_of(const Rect& r) {
    return std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.w) + "," +
           std::to_string(r.h);
}

// Turns each callback into one line of text, in order of arrival. The table rows compare the
// entire list, so an extra, missing or reordered call fails just as a wrong value does.
struct client_recorder final : client_msg_handler {
    std::vector<std::string> calls;
    void on_set_pixel_format(const PixelFormat& pf) override {
        calls.push_back("format " + std::to_string(pf.bpp));
    }
    void on_set_encodings(const std::vector<int32_t>& list) override {
        std::string s = "encodings";
        // Numbers are appended in list order with their sign, so {16, -239} becomes "encodings 16
        // -239". An empty list would leave the bare word "encodings".
        for (int32_t e : list)
            s += " " + std::to_string(e);
        calls.push_back(s);
    }
    void on_update_request(const update_request& q) override {
        calls.push_back("request " + text_of(q.rect) + " inc " + std::to_string(q.incremental));
    }
    void on_key_event(const key_event& e) override {
        calls.push_back("key " + std::to_string(e.down) + " " + std::to_string(e.key));
    }
    void on_pointer_event(const pointer_event& e) override {
        // Only x of the position is recorded: buttons 3 at {7, 8} gives "pointer 3 7", and a wrong
        // y would pass unnoticed.
        calls.push_back("pointer " + std::to_string(e.buttons) + " " + std::to_string(e.pos.x));
    }
    void on_cut_text(const std::string& text, uint8_t flags) override {
        // The uint8_t flags are promoted to int by to_string, so 1 is recorded as the digit "1"
        // and not as a control character.
        calls.push_back("cut " + text + " " + std::to_string(flags));
    }
};

// Same idea for the server side, where one rectangle makes several calls: a begin, what the
// rectangle carries, then an end. Keeping them in one list lets a row check that nesting as well
// as the values.
struct server_recorder final : server_msg_handler {
    std::vector<std::string> calls;
    void note(std::string s) { calls.push_back(std::move(s)); }
    void on_update_begin(uint32_t count) override { note("update " + std::to_string(count)); }
    void on_colour_map(const color_map_entries& m) override {
        note("colours " + std::to_string(m.first) + "+" + std::to_string(m.count));
    }
    void on_bell() override { note("bell"); }
    void on_server_cut_text(std::string& text, uint8_t) override { note("cut " + text); }
    void on_drag_drop() override { note("dnd"); }
    void on_console_buffer() override { note("console"); }
    void on_rect_begin(const Rect& r, int32_t e) override {
        // The begin line carries both geometry and encoding name. For a number without a name the
        // expected text is its hex form: 77 shows as "4d".
        note("begin " + text_of(r) + " " + encoding_name(e));
    }
    void on_rect_end(const Rect&, int32_t) override { note("end"); }
    // The payload stream is left unread here. That does no harm because the rows below hold no
    // image or cursor rectangle; a row that adds one must have this callback consume its bytes.
    void on_image_rect(const Rect&, int32_t, stream_in&) override { note("image"); }
    void on_copy_rect(const Rect&, const Point& p) override {
        note("from " + std::to_string(p.x) + "," + std::to_string(p.y));
    }
    void on_back_buffer(const Rect&, const std::vector<Rect>& items) override {
        // Only the number of items is recorded, so their coordinates are not compared.
        note("items " + std::to_string(items.size()));
    }
    void on_desktop_size(const Size& s) override { note("size " + std::to_string(s.w)); }
    void on_update_options(const Rect&) override { note("options"); }
    void on_pixel_format(const PixelFormat& pf) override { note("pf " + std::to_string(pf.bpp)); }
    void on_focus_rect(const Rect& r) override { note("focus " + text_of(r)); }
    void on_unicode_keys(const Rect&) override { note("unicode"); }
    void on_region_streams(monitor_layout& l) override {
        note("monitors " + std::to_string(l.monitors.size()));
    }
    void on_keyboard_state(const std::map<uint32_t, bool>&) override { note("keys"); }
    void on_accepted_encodings(const std::vector<int32_t>& l) override {
        note("accepted " + std::to_string(l.size()));
    }
    void on_cursor(const Rect&, stream_in&) override { note("cursor"); }
    void on_cursor_pos(const Rect&) override { note("cursor pos"); }
};

// Feeds every proper prefix first (each must run short without a call), then
// the whole message; returns the calls, or the failure text.
template <class Read>
std::vector<std::string> read_whole(const bytes& wire, std::vector<std::string>& calls, Read read) {
    // Starts at zero, so an empty buffer counts as a prefix too. Buffer and stream are new each
    // time, but the callback uses the same reader throughout: a short run must leave nothing in it
    // that would spoil the next attempt from the first byte.
    for (std::size_t n = 0; n < wire.size(); ++n) {
        netbuf prefix;
        prefix.append_bytes(wire.data(), n);
        stream_in_nb in(&prefix);
        // The exception type matters: "need more bytes" must be told apart from a refusal. The
        // one-byte message {9} throws incomplete for its empty prefix, and the unsupported type
        // error only once the 9 is there.
        EXPECT_THROW(read(in), incomplete) << n << " bytes";
        // The list is not cleared between prefixes, so a premature call is reported here and also
        // stays in the result that the caller compares.
        EXPECT_TRUE(calls.empty()) << n << " bytes";
    }
    netbuf all;
    all.append_bytes(wire.data(), wire.size());
    stream_in_nb in(&all);
    try {
        read(in);
        // Bytes left over would mean the reader stopped before the end of the message, and a
        // following message would then start at the wrong place. A read that throws skips this
        // check.
        EXPECT_EQ(in.avail(), 0u);
    } catch (const tarq::exception& e) {
        // The failure text goes after whatever the handler heard first, so a row can require both
        // the calls before a refusal and its exact wording.
        calls.push_back(std::string("fail: ") + e.what());
    }
    return calls;
}

} // namespace

TEST(MsgReaders, ClientMessagesReachTheHandlerWhole) {
    struct row {
        const char* name;
        bytes wire;
        std::vector<std::string> calls;
    };
    // Left at its defaults; the expected "format 32" therefore also relies on the default depth
    // being 32 bits per pixel.
    PixelFormat pf;
    const row rows[] = {
        {"set pixel format",
         written_by([&](stream_out& o) { write_set_pixel_format(o, pf); }),
         {"format 32"}},
        {"set encodings",
         written_by([](stream_out& o) {
             // One positive and one negative number, so an encoding read back as unsigned would
             // show up as a large positive value.
             write_set_encodings(o, {16, -239});
         }),
         {"encodings 16 -239"}},
        {"update request",
         written_by([](stream_out& o) {
             update_request q;
             q.incremental = 1;
             q.rect = {1, 2, 30, 40};
             write_update_request(o, q);
         }),
         {"request 1,2,30,40 inc 1"}},
        {"key",
         written_by([](stream_out& o) {
             // The key is written as 0x41 and recorded in decimal, hence "key 1 65".
             write_key_event(o, {1, key_kind_keysym, 0x41});
         }),
         {"key 1 65"}},
        {"pointer",
         written_by([](stream_out& o) {
             write_pointer_event(o, {3, {7, 8}});
         }),
         {"pointer 3 7"}},
        {"cut text",
         written_by([](stream_out& o) { write_cut_text(o, "abc", 1, false); }),
         {"cut abc 1"}},
        {"unknown type", {9}, {"fail: unsupported message type"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // A new handler and reader for each row, so no message depends on the one before it.
        client_recorder handler;
        client_msg_reader reader(handler);
        EXPECT_EQ(
            read_whole(r.wire, handler.calls, [&](stream_in& in) { reader.read_message(in); }),
            r.calls);
    }
}

TEST(MsgReaders, ServerRectanglesReachTheHandlerWhole) {
    struct row {
        const char* name;
        bool compact;
        bytes wire;
        std::vector<std::string> calls;
    };
    // The compact flag is given to the stream that writes the header, and must match the flag of
    // the row: the update header written later with that flag tells the reader which number form
    // to expect.
    auto rect = [](Rect r, int32_t encoding, bool compact) {
        return written_by([&](stream_out& o) { write_rect_header(o, r, encoding); }, compact);
    };
    // Takes the first part by value and appends the second, giving a rectangle header followed
    // directly by its body.
    auto join = [](bytes a, const bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // In the back buffer rows x is the index and w the item count: w 2 needs 16 bytes of body, 8
    // for each item, while index 2 is refused from the header alone. Both refused rows still
    // expect a begin, so the handler is told of the rectangle before its encoding or index is
    // rejected. The focus row uses x -1 to show that the compact form keeps the sign.
    const row rows[] = {
        {"copy rect",
         false,
         join(rect({1, 2, 3, 4}, enc_copy_rect, false), written_by([](stream_out& o) {
                  // The body is the source point, x then y, as two 16-bit numbers; it is reported
                  // as "from 5,6".
                  o.write_u16(5);
                  o.write_u16(6);
              })),
         {"begin 1,2,3,4 CopyRect", "from 5,6", "end"}},
        {"compact focus rect",
         true,
         rect({-1, 2, 3, 4}, enc_focus_rect, true),
         {"begin -1,2,3,4 FocusRect", "focus -1,2,3,4", "end"}},
        {"back buffer items",
         false,
         join(rect({1, 0, 2, 0}, enc_back_buffer, false), bytes(16, 0)),
         {"begin 1,0,2,0 BackBuffer", "items 2", "end"}},
        {"back buffer index 2",
         false,
         rect({2, 0, 0, 0}, enc_back_buffer, false),
         {"begin 2,0,0,0 BackBuffer", "fail: unsupported backbuffer idx"}},
        {"unknown encoding",
         false,
         rect({0, 0, 1, 1}, 77, false),
         {"begin 0,0,1,1 4d", "fail: unsupported encoding type"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        server_recorder handler;
        server_msg_reader reader(handler);
        reader.set_negotiated(true);
        // The update header sets the number form of its rectangles.
        const bytes head =
            written_by([&](stream_out& o) { write_update_header(o, r.compact, 1); }, r.compact);
        // The update header goes through a buffer of its own, so the prefixes below are counted
        // from the first byte of the rectangle.
        netbuf header;
        header.append_bytes(head.data(), head.size());
        stream_in_nb hin(&header);
        // Reads just the update header and reports its count; the rectangle is left for read_rect.
        reader.read_message(hin);
        // Fatal for the test, because reading a rectangle makes no sense if the update was not
        // opened.
        ASSERT_EQ(handler.calls, std::vector<std::string>{"update 1"});
        // Drops "update 1" so that the list compared at the end holds the rectangle's calls alone.
        handler.calls.clear();
        EXPECT_EQ(reader.compact(), r.compact);
        // A rectangle's begin may be heard more than once, its end only when whole.
        std::vector<std::string> got;
        for (std::size_t n = 0; n < r.wire.size(); ++n) {
            netbuf prefix;
            prefix.append_bytes(r.wire.data(), n);
            // The stream is built without any word on the number form. The reader has to apply the
            // one it took from the update header, which is why that header is read first.
            stream_in_nb in(&prefix);
            // Each attempt restarts the rectangle from its first byte on the same reader, so a
            // short run may not count it as done. For the copy row, prefixes of 12 to 15 bytes
            // hold the full header but not the full point, so they can report a begin and must
            // still throw.
            EXPECT_THROW(reader.read_rect(in), incomplete) << n << " bytes";
            for (const std::string& c : handler.calls)
                EXPECT_NE(c, "end") << n << " bytes";
            // Without this, the begins heard during short runs would pile up and the final
            // comparison would fail.
            handler.calls.clear();
        }
        netbuf all;
        all.append_bytes(r.wire.data(), r.wire.size());
        stream_in_nb in(&all);
        try {
            reader.read_rect(in);
            // The update announced one rectangle, so this was its last and the stream must be back
            // in the plain number form.
            EXPECT_FALSE(in.compact()); // the messages after it read without compact numbers
        } catch (const tarq::exception& e) {
            handler.calls.push_back(std::string("fail: ") + e.what());
        }
        EXPECT_EQ(handler.calls, r.calls);
    }
}
