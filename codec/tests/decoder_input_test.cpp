// vask::decoder's input side: keys and pointer with their filters, the input
// held back while focus and clipboard settle, the clipboard both ways with a
// fake local clipboard, typing the clipboard, the view-only rule, the
// software cursor and the input proxy the decoder makes.
#include <gtest/gtest.h>

#include "codec/client/decoder.h"
#include "codec/client/input_proxy.h"
#include "codec/common/clipboard_driver.h"
#include "codec/common/encodings.h"
#include "codec/common/messages.h"
#include "codec/testing/decoder_fixture.h"
#include "codec/testing/test_util.h"
#include "foundation/testing/eventually.h"
#include "foundation/testing/log_capture.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

namespace {

using namespace vask_test;
using vask::decoder;

// The local clipboard: what the viewer's user copied, and what the decoder put there.
class fake_clipboard final : public vask::clipboard_driver {
  public:
    // Plays the viewer's user copying a text. The flag makes the next get() hand it out, even when
    // the text equals the last one, so a test can copy the same string again in a second round.
    void copy(const std::string& text) {
        std::lock_guard<std::mutex> g(lock_);
        local_ = text;
        changed_ = true;
    }
    std::vector<std::string> set_texts() {
        std::lock_guard<std::mutex> g(lock_);
        return sets_;
    }
    // Records the text and leaves local_ and changed_ alone, so a text the decoder puts here does
    // not come back through get() as if the user had copied it.
    void set(const std::string& text) override {
        std::lock_guard<std::mutex> g(lock_);
        sets_.push_back(text);
    }
    bool get(std::string& text) override {
        std::lock_guard<std::mutex> g(lock_);
        // Reads and clears the flag in one step: one copy() gives one successful get(), and later
        // calls return false with the caller's text untouched until the next copy().
        if (!std::exchange(changed_, false)) return false;
        text = local_;
        return true;
    }
    void refresh() override {}

  private:
    std::mutex lock_;
    std::string local_;
    bool changed_ = false;
    std::vector<std::string> sets_;
};

// The input proxy the decoder hands the host with its frame.
class fake_proxy final : public vask::input_event_ifc {
  public:
    // The counters are atomic because the decoder's thread changes them while the test reads them.
    // flags starts at -1, so a test can tell "not called yet" from a real value such as 0.
    std::atomic<int> refs{0}, detaches{0}, flags{-1};
    std::string direct_keys;

    // Counting is all these two do. The fixture's unique_ptr owns the object, so a count of zero
    // deletes nothing and the test can still read the counters after the decoder has let go.
    void add_ref() override { ++refs; }
    void release() override { --refs; }
    uint32_t version() override { return 8; }
    void pointer(const vask::Point*, uint32_t) override {}
    void key(uint32_t, uint32_t) override {}
    void visible(bool) override {}
    void focus(bool) override {}
    void detach() override { ++detaches; }
    void key_event(uint32_t, uint32_t, uint32_t, uint32_t) override {}
    void mouse_qt(uint32_t, const vask::Point*, int32_t) override {}
    void command(uint32_t) override {}
    void key_event_ex(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) override {}
    bool supports(uint32_t) override { return false; }
    void keyboard_flags(int32_t f) override { flags = f; }
    void set_shortcuts(bool, bool, const std::string&, const std::string&,
                       const std::string&) override {}
};

// Holds the decoder's executor inside a shortcut call until let go.
class gated_owner final : public recording_owner {
  public:
    // Runs on the decoder's executor. The gate token blocks it here, so that whatever the test
    // queues meanwhile piles up behind this call; other values go on to the recording owner.
    void shortcut(uint32_t& value) override {
        if (value == gate_token) {
            std::unique_lock<std::mutex> g(gate_lock);
            entered = true;
            // One condition variable serves both directions, the test waiting for entered and this
            // call waiting for open. That is why both sides notify all and wait with a predicate.
            gate.notify_all();
            gate.wait(g, [&] { return open; });
            return;
        }
        recording_owner::shortcut(value);
    }
    static constexpr uint32_t gate_token = 0xFFFFFFFF;
    std::mutex gate_lock;
    std::condition_variable gate;
    bool entered = false, open = false;
};

// The argument order differs from decoder::key, which takes the kind first: d->key(0, 1, 0x61) is
// expected on the wire as key_event(1, 0, 0x61). Kind 1 carries a unicode code point, kind 0 a
// keysym. The message is 8 bytes long, which the waits on sent bytes rely on.
std::string key_event(uint8_t down, uint16_t kind, uint32_t key) {
    return server_bytes([&](vask::stream_out& out) {
        vask::write_key_event(out, {down, kind, key});
    });
}
// The message is 6 bytes long: type, buttons and two 16-bit coordinates. The test of the held
// click waits for that many.
std::string pointer_event(uint8_t buttons, vask::Point p) {
    return server_bytes([&](vask::stream_out& out) {
        vask::write_pointer_event(out, {buttons, p});
    });
}
// The last argument of write_cut_text picks the direction: false writes the client's message, true
// the server's. The flags value 0 means plain, uncompressed text.
std::string client_cut_text(const std::string& text) {
    return server_bytes([&](vask::stream_out& out) { vask::write_cut_text(out, text, 0, false); });
}
std::string server_cut_text(const std::string& text) {
    return server_bytes([&](vask::stream_out& out) { vask::write_cut_text(out, text, 0, true); });
}
// The unicode-keys rectangle: keys and clipboard support, keyboard flags.
std::string unicode_keys(bool keys, bool clipboard, int32_t flags = 0) {
    // The rectangle has no payload. Its header fields carry the values instead: x the key support,
    // y the clipboard support, width the keyboard flags.
    return update_header(1) +
           rect_header({keys ? 1 : 0, clipboard ? 1 : 0, flags, 0}, vask::enc_unicode_keys);
}

class decoder_input_test : public ::testing::Test {
  protected:
    void SetUp() override {
        owner = tarq::make_refc<gated_owner>();
        clipboard = tarq::make_refc<fake_clipboard>();
        // The factory must be in place before open() creates the decoder. It returns the one
        // shared fake, so the test and the decoder look at the same clipboard.
        vask::set_clipboard_driver_factory(
            [c = clipboard] { return tarq::refc_obj<vask::clipboard_driver>(c); });
        // Ignores the decoder's own proxy, notes the direct keys it was made with and returns the
        // fake in its place. The lambda holds a bare pointer, valid as long as the fixture lives.
        vask::set_input_proxy_factory(
            [p = proxy](tarq::refc_obj<vask::input_proxy>, const std::string& keys) {
                p->direct_keys = keys;
                return tarq_abi::ref<vask::input_event_ifc>(p);
            });
    }
    void TearDown() override {
        // The decoder goes first, while its clipboard and proxy still exist. Only then are the
        // factories reset, so that the next test does not meet these fakes.
        if (d) stop_and_release(d, *owner);
        vask::set_clipboard_driver_factory(nullptr);
        vask::set_input_proxy_factory(nullptr);
    }
    // The second sync follows the request that an update's presentation posts.
    void feed(const std::string& bytes) {
        netbuf nb = netbuf::from_string(bytes);
        d->received(nb);
        owner->sync(*d);
        owner->sync(*d);
    }
    // The frame version has to be set before the decoder asks for a frame; version 3 makes it draw
    // the cursor itself. What the handshake sent is dropped at the end, so that a test sees just
    // the bytes it causes.
    void open(int32_t w = 8, int32_t h = 4, uint32_t frame_version = 6) {
        owner->frame_version = frame_version;
        d = decoder::create(tarq::refc_obj<decoder::transport>(owner.raw()));
        d->set_quality("ZRLE_24");
        feed(handshake_39(w, h));
        ASSERT_EQ(owner->last_state(), decoder::state_normal);
        owner->take_sent();
    }
    // Waits until at least n bytes went out since the last take, and takes them.
    std::string take_sent(std::size_t n) {
        // The result of the wait is not checked: on a timeout the bytes sent so far are returned
        // and the caller's comparison fails, showing them.
        owner->wait_until([&] { return owner->sent.size() >= n; });
        return owner->take_sent();
    }
    // A focus change takes effect after the 100 ms debounce, which the log shows.
    void settle_focus(bool on) {
        const std::string line = std::string("vask_decoder: decoder focused: ") + (on ? "1" : "0");
        const auto seen = [&] {
            const std::vector<std::string> lines = log.lines();
            return std::count(lines.begin(), lines.end(), line);
        };
        // The same line may be in the log from an earlier round, so the wait is for the count to
        // change, not for the line to be present.
        const auto before = seen();
        d->focus(on);
        tarq_test::eventually([&] { return seen() != before; });
        ASSERT_GT(seen(), before);
        // The log line can appear before the rest of the focus work is done; the sync waits for
        // the task that wrote it.
        owner->sync(*d);
    }

    // Members are destroyed in reverse order, so the log capture and the proxy, declared before d,
    // outlive the test's reference to the decoder.
    tarq_test::log_capture log;
    tarq::refc_obj<gated_owner> owner;
    tarq::refc_obj<fake_clipboard> clipboard;
    std::unique_ptr<fake_proxy> proxy_holder = std::make_unique<fake_proxy>();
    fake_proxy* proxy = proxy_holder.get();
    tarq::refc_obj<decoder> d;
};

TEST_F(decoder_input_test, keys_need_control_view_and_unicode_support) {
    open();
    // A unicode key before the server has announced support is dropped with a log line, while the
    // plain keysym after it passes.
    d->key(1, 1, 0x3B1);
    d->key(0, 1, 0x61);
    owner->sync(*d);
    EXPECT_EQ(owner->take_sent(), key_event(1, 0, 0x61));
    EXPECT_TRUE(log.has("key: unicode keyboard not supported"));
    feed(unicode_keys(true, false));
    owner->take_sent(); // the update's request
    EXPECT_TRUE(d->unicode_keys());
    d->key(1, 1, 0x3B1);
    // Calls take effect in the order they were made: the key before this one still goes out, the
    // key after it is dropped.
    d->set_control_view(false);
    d->key(0, 1, 0x62);
    owner->sync(*d);
    EXPECT_EQ(owner->take_sent(), key_event(1, 1, 0x3B1));
    // What the user types must not reach the log, so the code point is searched for in every line.
    for (const std::string& line : log.lines())
        EXPECT_EQ(line.find("3b1"), std::string::npos) << line;
}

TEST_F(decoder_input_test, pointer_edges_and_coalescing) {
    open(8, 4);
    d->pointer({8, 4}, 0);  // the far edges are inside
    d->pointer({-1, 0}, 0); // outside: dropped
    owner->sync(*d);
    EXPECT_EQ(owner->take_sent(), pointer_event(0, {8, 4}));
    // Five moves queued in one burst: the first finds four behind it.
    uint32_t token = gated_owner::gate_token;
    // Blocks the executor inside the owner's callback, so that the five moves below are all
    // waiting before the first one is handled.
    d->shortcut(token);
    {
        std::unique_lock<std::mutex> g(owner->gate_lock);
        // Without this wait the executor might not be in the gate yet and could handle the moves
        // one at a time, with none behind them to count.
        owner->gate.wait(g, [&] { return owner->entered; });
    }
    for (int32_t i = 0; i < 5; ++i)
        d->pointer({i, 1}, 0);
    {
        std::lock_guard<std::mutex> g(owner->gate_lock);
        owner->open = true;
    }
    owner->gate.notify_all();
    owner->sync(*d);
    std::string expected;
    // Move 0 has four moves behind it and is dropped. Move 1 has three and is sent, and so are 2,
    // 3 and 4.
    for (int32_t i = 1; i < 5; ++i)
        expected += pointer_event(0, {i, 1});
    EXPECT_EQ(owner->take_sent(), expected);
}

TEST_F(decoder_input_test, a_focus_burst_takes_effect_once) {
    open();
    d->focus(true);
    d->focus(false);
    // The third change inside the debounce time. The last value wins, so the log shows one gain
    // and, in the checks below, no trace of the false in between.
    settle_focus(true);
    const std::vector<std::string> lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "vask_decoder: decoder focused: 1"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "vask_decoder: decoder focused: 0"), 0);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "vask_decoder: decoder focus same: 0"), 0);
}

TEST_F(decoder_input_test, a_click_without_focus_waits_for_the_focus) {
    open();
    // Only a lower bound on time: a slow machine can make it later, never earlier.
    const auto start = std::chrono::steady_clock::now();
    d->pointer({1, 1}, 1);
    EXPECT_EQ(take_sent(6), pointer_event(1, {1, 1}));
    EXPECT_GE(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(90)); // held for 100 ms
}

TEST_F(decoder_input_test, view_only_pointer_rule) {
    open();
    settle_focus(true);
    owner->take_sent();
    d->set_control_view(false);
    // With control off, an event passes when its buttons include bit 2, and a release (0) passes
    // when it follows an event that passed. So the 0 after 1 is dropped, the 0 after 2 is sent,
    // and 3 passes because 3 & 2 is not zero.
    const struct {
        uint32_t buttons;
        bool sent;
    } rows[] = {{0, false}, {1, false}, {0, false}, {2, true},
                {0, true},  {1, false}, {3, true},  {0, true}};
    std::string expected;
    for (const auto& r : rows) {
        d->pointer({2, 2}, r.buttons);
        if (r.sent) expected += pointer_event(static_cast<uint8_t>(r.buttons), {2, 2});
    }
    // Held behind the clipboard check of the focus gain, then sent together.
    EXPECT_EQ(take_sent(expected.size()), expected);
}

TEST_F(decoder_input_test, local_clipboard_leaves_on_focus_ahead_of_held_keys) {
    open();
    // Copied before the focus comes, because the gain of focus is what makes the decoder read the
    // local clipboard.
    clipboard->copy("secret text");
    d->focus(true);
    d->key(0, 1, 0x61); // held until the clipboard check 250 ms later
    // The text goes ahead of the key, so that a paste shortcut typed right after the switch would
    // find the new text on the server. The 8 is the size of one key event.
    EXPECT_EQ(take_sent(client_cut_text("secret text").size() + 8),
              client_cut_text("secret text") + key_event(1, 0, 0x61));
    // Update requests now ask for the server's clipboard.
    d->request_update(true);
    owner->sync(*d);
    vask::update_request request;
    // focus_off and clip_off are left unset: the decoder has focus and control. The view-only test
    // below expects both to be 1.
    request.rect = {0, 0, 8, 4};
    request.incremental = 1;
    EXPECT_EQ(owner->take_sent(), server_bytes([&](vask::stream_out& out) {
                  vask::write_update_request(out, request);
              }));
    for (const std::string& line : log.lines())
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

TEST_F(decoder_input_test, long_local_text_is_cut_with_one_notice) {
    open();
    const std::string huge(2000000, 'x');
    for (int round = 0; round < 2; ++round) {
        clipboard->copy(huge);
        settle_focus(true);
        // The limit is 1047552 bytes, 1 MiB less 1024, so 952448 of the 2000000 characters are cut
        // off.
        EXPECT_EQ(take_sent(1), client_cut_text(huge.substr(0, 1047552)));
        // The focus has to go before the next round, or settle_focus(true) would be no change and
        // the clipboard would not be read again.
        settle_focus(false);
    }
    std::lock_guard<std::mutex> g(owner->lock);
    // Two rounds were cut but there is one message: the notice is not repeated for a later text.
    EXPECT_EQ(owner->messages,
              (std::vector<std::string>{"Text is too large to be copied to clipboard. The first "
                                        "1MB of the data has been copied."}));
}

TEST_F(decoder_input_test, server_text_reaches_the_local_clipboard_when_focus_goes) {
    open();
    settle_focus(true);
    feed(server_cut_text("caf\xE9")); // Latin-1 without unicode clipboard
    // While the viewer has the focus the server's text is held back. It reaches the local
    // clipboard when the focus goes, converted to UTF-8: Latin-1 E9 becomes C3 A9.
    EXPECT_TRUE(clipboard->set_texts().empty());
    settle_focus(false);
    EXPECT_EQ(clipboard->set_texts(), (std::vector<std::string>{"caf\xC3\xA9"}));
    // Gaining focus first discards a text that arrived meanwhile.
    feed(server_cut_text("later"));
    settle_focus(true);
    settle_focus(false);
    EXPECT_EQ(clipboard->set_texts().size(), 1u);
    for (const std::string& line : log.lines())
        EXPECT_EQ(line.find("caf"), std::string::npos) << line;
}

TEST_F(decoder_input_test, view_only_sends_and_takes_no_clipboard) {
    open();
    d->set_control_view(false);
    clipboard->copy("local");
    settle_focus(true);
    feed(server_cut_text("remote"));
    settle_focus(false);
    d->request_update(true);
    owner->sync(*d);
    vask::update_request request;
    request.rect = {0, 0, 8, 4};
    request.incremental = 1;
    request.focus_off = 1;
    request.clip_off = 1;
    // Nothing was taken since open(), so this exact match also proves that the focus gain sent no
    // cut text ahead of the request.
    EXPECT_EQ(owner->take_sent(), server_bytes([&](vask::stream_out& out) {
                  vask::write_update_request(out, request);
              }));
    EXPECT_TRUE(clipboard->set_texts().empty());
    d->type_clipboard();
    owner->sync(*d);
    EXPECT_EQ(owner->take_sent(), "");
}

TEST_F(decoder_input_test, typing_the_clipboard) {
    open();
    d->type_clipboard();
    owner->sync(*d);
    EXPECT_TRUE(log.has("vask_decoder: not enabled; 1, 0"));
    feed(unicode_keys(true, true));
    owner->take_sent();
    // 1500 characters, alternately one and two bytes long in UTF-8, make 2250 bytes. Cutting at
    // 1000 characters is therefore told apart from cutting at 1000 bytes.
    std::u32string typed;
    for (int i = 0; i < 1500; ++i)
        typed += static_cast<char32_t>(i % 2 ? U'\u03B1' : U'a');
    std::string utf8;
    for (char32_t c : typed)
        utf8 += c == U'a' ? std::string("a") : std::string("\xCE\xB1");
    for (int round = 0; round < 2; ++round) {
        // Copied again in each round, because the fake hands a text out once per copy().
        clipboard->copy(utf8);
        d->type_clipboard();
        owner->sync(*d);
        std::string expected;
        // The first 1000 characters are typed and the rest dropped. Each one is a single event
        // with down 0 and kind 1, with no matching press.
        for (int i = 0; i < 1000; ++i)
            expected += key_event(0, 1, static_cast<uint32_t>(typed[i]));
        EXPECT_EQ(owner->take_sent(), expected);
    }
    std::lock_guard<std::mutex> g(owner->lock);
    EXPECT_EQ(owner->messages,
              (std::vector<std::string>{"Clipboard text must be less than 1000 characters."}));
}

TEST_F(decoder_input_test, disabling_the_clipboard_clears_both_sides) {
    open();
    d->enable_clipboard(false);
    owner->sync(*d);
    // An empty text goes to the server and another to the local clipboard, so neither side keeps
    // what was shared before.
    EXPECT_EQ(owner->take_sent(), client_cut_text(""));
    EXPECT_EQ(clipboard->set_texts(), (std::vector<std::string>{""}));
    std::lock_guard<std::mutex> g(owner->lock);
    EXPECT_EQ(owner->calls.back(), "clipboard_state 0");
}

TEST_F(decoder_input_test, software_cursor_is_drawn_and_restored) {
    open(8, 4, 3); // a frame that cannot show a cursor
    // Background 0x00000010, then a 2 x 1 cursor: one opaque white pixel, one masked out.
    feed(update_header(2) + rect_header({0, 0, 8, 4}, vask::enc_raw) + raw_pixels(32, 0x10) +
         rect_header({0, 0, 2, 1}, vask::enc_cursor) + raw_pixels(2, 0xFFFFFF) +
         std::string("\x80", 1));
    auto frame = owner->frame(0);
    ASSERT_TRUE(frame);
    d->pointer({3, 2}, 0);
    owner->sync(*d);
    EXPECT_EQ(frame->pixel(3, 2), 0xFFFEFEFEu); // (255 * 255 + 16 * 0) >> 8, the frame's alpha kept
    // Alpha 0 still costs the picture 1/256: the blend divides by 256.
    EXPECT_EQ(frame->pixel(4, 2), 0xFF00000Fu);
    // Moving first puts back the pixels saved under the old position, then draws at the new one.
    // The value 0x10 expected at (3, 2) is the original background, not a blended result.
    d->pointer({6, 1}, 0);
    owner->sync(*d);
    EXPECT_EQ(frame->pixel(3, 2), 0xFF000010u);
    EXPECT_EQ(frame->pixel(6, 1), 0xFFFEFEFEu);
    // Frame 0 copied into the back frame: the copy carries the picture, not the drawn cursor.
    feed(update_header(1) + rect_header({1, 0, 1, 1}, vask::enc_back_buffer) +
         server_bytes([](vask::stream_out& out) {
             // The payload is the source rectangle, x, y, width and height: the whole 8 x 4
             // picture. The x of 1 in the rectangle header above names the target frame.
             for (uint16_t v : {0, 0, 8, 4})
                 out.write_u16(v);
         }));
    auto back = owner->frame(1);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->pixel(6, 1), 0xFF000010u);
    EXPECT_EQ(frame->pixel(6, 1), 0xFFFEFEFEu);
    d->pointer({-1, 0}, 0); // leaving the picture hides it
    owner->sync(*d);
    EXPECT_EQ(frame->pixel(6, 1), 0xFF000010u);
}

TEST_F(decoder_input_test, the_input_proxy_comes_with_the_frame_and_is_detached_on_stop) {
    open();
    // Set before the first picture data, because the proxy gets the keys when it is made along
    // with the frame.
    d->set_direct_keys("0x61+0xffe3");
    feed(update_header(1) + rect_header({0, 0, 1, 1}, vask::enc_raw) + raw_pixels(1, 7));
    EXPECT_EQ(proxy->direct_keys, "0x61+0xffe3");
    EXPECT_GT(proxy->refs.load(), 0);
    feed(unicode_keys(true, false, 3));
    EXPECT_EQ(proxy->flags.load(), 3);
    // Stopped here and not left to TearDown, because the counters have to be read after the stop.
    // The close shows that the decoder is done: one detach, and every reference given back.
    d->stop();
    owner->wait_until([&] { return owner->closes > 0; });
    EXPECT_EQ(proxy->detaches.load(), 1);
    EXPECT_EQ(proxy->refs.load(), 0);
}

} // namespace
