// input_proxy_impl and input_proxy_qt over a recording decoder: the toolkit's
// mouse and key events in, the decoder's pointer and key events out.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "desktop_plugin/input/create_input_proxy.h"
#include "desktop_plugin/input/deprecated_input_proxy_lx.h"
#include "desktop_plugin/input/input_proxy_qt.h"
#include "desktop_plugin/input/qt_keys.h"
#include "desktop_plugin/plugin/object_counters.h"
#include "desktop_plugin/testing/recording_decoder.h"
#include "foundation/flag/testing/scoped_flag.h"
#include "foundation/testing/log_capture.h"

namespace {

using namespace vask_impl;
using desktop_test::recording_decoder;
using lines = std::vector<std::string>;

const char* const qt_flag = "2021-01-03 PELMORA-5624 linux use qt im interpreter";
const char* const direct_flag = "2022-08-17 LIB-1269 allow direct keys in qt input proxy";
const char* const ref_flag = "2022-12-12 LIB-1308 improve input proxy ref";

constexpr uint32_t press = qt::event_key_press, release = qt::event_key_release;
constexpr uint32_t shift = qt::shift_modifier;

// Each test drives a proxy placed in front of a recording decoder and compares the text lines the
// decoder took down. take() also empties the record, so a later comparison sees only what came
// after it.
class input_proxy_test : public ::testing::Test {
  protected:
    void SetUp() override {
        decoder = tarq::make_refc<recording_decoder>();
        proxy = tarq::make_refc<input_proxy_qt>(tarq::refc_obj<vask::input_proxy>(decoder.raw()));
    }
    void TearDown() override {
        // Detach may come twice: a test that detached the proxy itself still passes through here.
        if (proxy) proxy->detach();
    }

    // The flags are declared before the proxy, so they are on when SetUp creates it and stay on
    // until after it has been destroyed.
    flag::testing::scoped_flag direct_on{direct_flag, true};
    flag::testing::scoped_flag ref_on{ref_flag, true};
    tarq::refc_obj<recording_decoder> decoder;
    tarq::refc_obj<input_proxy_qt> proxy;
};

// The value depends on the type: the turn of the wheel, or a mask of buttons.
struct mouse_event {
    uint32_t type;
    vask::Point position;
    int32_t value;
};

TEST_F(input_proxy_test, mouse_events_become_pointer_events) {
    // A wheel event (31) uses the last known position, not its own, and each notch is a press and
    // a release: 0x8 for a positive turn, 0x10 for a negative one. -240 is two notches of 120, and
    // a turn of 1 still makes one. Button values are remapped, 2 to 0x4 and 4 to 0x2, so pressing
    // 1, 4 and 2 gives 0x1, 0x3 and 0x7. After 1200 a release's value names the buttons still
    // held: 2 leaves 0x4.
    const struct {
        const char* name;
        std::vector<mouse_event> events;
        lines sent;
    } rows[] = {
        {"wheel 120 is one notch", {{31, {5, 6}, 120}}, {"pointer 0,0 0x8", "pointer 0,0 0x0"}},
        {"wheel -240 is two notches",
         {{31, {0, 0}, -240}},
         {"pointer 0,0 0x10", "pointer 0,0 0x0", "pointer 0,0 0x10", "pointer 0,0 0x0"}},
        {"wheel 1 and -1",
         {{31, {}, 1}, {31, {}, -1}},
         {"pointer 0,0 0x8", "pointer 0,0 0x0", "pointer 0,0 0x10", "pointer 0,0 0x0"}},
        {"wheel 0 sends nothing", {{31, {}, 0}}, {}},
        {"wheel at the previous position",
         {{5, {3, 4}, 0}, {31, {9, 9}, 120}},
         {"pointer 3,4 0x0", "pointer 3,4 0x8", "pointer 3,4 0x0"}},
        {"buttons press and release",
         {{2, {1, 1}, 1}, {2, {1, 1}, 4}, {4, {1, 1}, 2}, {3, {2, 2}, 2}, {3, {2, 2}, 1}},
         {"pointer 1,1 0x1", "pointer 1,1 0x3", "pointer 1,1 0x7", "pointer 2,2 0x3",
          "pointer 2,2 0x2"}},
        {"release after 1200 names the held buttons",
         {{1200, {}, 0}, {2, {0, 0}, 7}, {3, {0, 0}, 2}},
         {"pointer 0,0 0x7", "pointer 0,0 0x4"}},
        {"extra masks",
         {{1202, {}, 0},
          {5, {1, 2}, 0},
          {1204, {}, 0},
          {5, {1, 2}, 0},
          {1203, {}, 0},
          {1201, {}, 0},
          {5, {1, 2}, 0}},
         {"pointer 1,2 0x20", "pointer 1,2 0xa0", "pointer 1,2 0x40", "pointer 1,2 0x0"}},
        {"unknown type moves the position only",
         {{99, {7, 7}, 1}, {31, {}, 120}},
         {"pointer 7,7 0x8", "pointer 7,7 0x0"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // A fresh decoder and proxy for each row, since held buttons, extra masks and the last
        // position would otherwise carry over into the next one.
        SetUp();
        for (const mouse_event& e : r.events)
            proxy->mouse_qt(e.type, &e.position, e.value);
        EXPECT_EQ(decoder->take(), r.sent);
        TearDown();
    }
    // A wheel far beyond any turn of the user's is bounded: 64 notches.
    SetUp();
    // INT32_MIN has no positive counterpart in 32 bits and would come to about 17.9 million
    // notches. The bound of 64 notches, with a press and a release each, gives the 128 lines.
    const vask::Point p{};
    proxy->mouse_qt(qt::event_wheel, &p, INT32_MIN);
    EXPECT_EQ(decoder->take().size(), 128u);
}

// Modifiers and character default to 0, so a row for a plain function or modifier key needs only
// its type and key.
struct key_input {
    uint32_t type;
    uint32_t key;
    uint32_t modifiers = 0;
    uint32_t character = 0;
    bool no_native = false; // both native codes 0
};

TEST_F(input_proxy_test, qt_key_events_become_keysyms_or_unicode_keys) {
    // A key goes out once per press: repeated presses and a second release send nothing. With a
    // unicode decoder a letter is sent as a single "unicode down" and has no release line. Control
    // characters are not sent as text, so ctrl+a with character 0x01 falls back to the key 0x61. A
    // matching direct key also takes the keysym path: "0x61+0xffe9" does so while alt is held, and
    // without alt the letter stays unicode. Caps lock is swallowed.
    const struct {
        const char* name;
        bool unicode;
        const char* direct;
        std::vector<key_input> events;
        lines sent;
    } rows[] = {
        {"shift",
         false,
         "",
         {{press, qt::key_shift},
          {press, qt::key_shift},
          {release, qt::key_shift},
          {release, qt::key_shift}},
         {"key down 0xffe1", "key up 0xffe1"}},
        {"letter without unicode",
         false,
         "",
         {{press, 'A', 0, 'a'}, {release, 'A', 0, 'a'}},
         {"key down 0x61", "key up 0x61"}},
        {"letter with shift",
         false,
         "",
         {{press, qt::key_shift, shift},
          {press, 'A', shift, 'A'},
          {release, 'A', shift, 'A'},
          {release, qt::key_shift}},
         {"key down 0xffe1", "key down 0x41", "key up 0x41", "key up 0xffe1"}},
        {"letter as unicode",
         true,
         "",
         {{press, 'A', 0, 'a'}, {release, 'A', 0, 'a'}},
         {"unicode down 0x61"}},
        {"return",
         true,
         "",
         {{press, qt::key_return, 0, 13}, {release, qt::key_return, 0, 13}},
         {"key down 0xff0d", "key up 0xff0d"}},
        {"ctrl+a drops the control code",
         true,
         "",
         {{press, qt::key_control}, {press, 'A', qt::control_modifier, 0x01}},
         {"key down 0xffe3", "key down 0x61"}},
        {"f5",
         true,
         "",
         {{press, qt::key_f1 + 4}, {release, qt::key_f1 + 4}},
         {"key down 0xffc2", "key up 0xffc2"}},
        {"no native codes: no character",
         true,
         "",
         {{press, 'A', 0, 'a', true}},
         {"key down 0x61"}},
        {"caps lock", true, "", {{press, qt::key_caps_lock}, {release, qt::key_caps_lock}}, {}},
        {"release never pressed", true, "", {{release, 'B', 0, 'b'}}, {}},
        {"direct key with alt",
         true,
         "0x61+0xffe9",
         {{press, qt::key_alt}, {press, 'A', qt::alt_modifier, 'a'}},
         {"key down 0xffe9", "key down 0x61"}},
        {"direct key needs its others",
         true,
         "0x61+0xffe9",
         {{press, 'A', 0, 'a'}},
         {"unicode down 0x61"}},
        {"direct ctrl+alt",
         true,
         "0x41+0xffe3+0xffe9",
         {{press, qt::key_control},
          {press, qt::key_alt},
          {press, 'A', qt::control_modifier | qt::alt_modifier, 'a'}},
         {"key down 0xffe3", "key down 0xffe9", "key down 0x61"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        // Both settings have to be in place before the first event, because they decide which form
        // a letter takes.
        decoder->unicode = r.unicode;
        proxy->parse_direct_keys(r.direct);
        for (const key_input& e : r.events) {
            // With both native codes 0 the proxy disregards the character, so even a unicode
            // decoder receives the key 0x61.
            if (e.no_native) {
                proxy->key_event_ex(e.type, e.key, e.modifiers, e.character, 0, 0);
            } else {
                proxy->key_event(e.type, e.key, e.modifiers, e.character);
            }
        }
        EXPECT_EQ(decoder->take(), r.sent);
        TearDown();
    }
}

TEST_F(input_proxy_test, focus_loss_and_hiding_release_keys_first) {
    proxy->key_event(press, 'A', 0, 'a');
    proxy->key_event(press, qt::key_shift, shift, 0);
    // The held keys are released before the focus change is passed on, in the order they were
    // pressed. Otherwise they would stay down at the receiver.
    proxy->focus(false);
    EXPECT_EQ(decoder->take(), (lines{"key down 0x61", "key down 0xffe1", "key up 0x61",
                                      "key up 0xffe1", "focus 0"}));
    proxy->key_event(press, 'B', 0, 'b');
    // Hiding implies a loss of focus: the key is released, then "focus 0" goes out ahead of
    // "visible 0".
    proxy->visible(false);
    EXPECT_EQ(decoder->take(), (lines{"key down 0x62", "key up 0x62", "focus 0", "visible 0"}));
}

// The host's key events and a release-all from another thread (a detach)
// share the key maps: every press is released exactly once.
TEST_F(input_proxy_test, key_events_and_release_all_from_two_threads) {
    // Whichever thread finds the key held sends its release and the other then finds nothing to
    // do. A lost or doubled release would move the second count away from 2000.
    std::thread host([&] {
        for (int i = 0; i < 2000; ++i) {
            proxy->key_event(press, 'A', 0, 'a');
            proxy->key_event(release, 'A', 0, 'a');
        }
    });
    for (int i = 0; i < 2000; ++i)
        proxy->release_all_keys();
    // The record is read only after the thread has ended, when no more events can be added.
    host.join();
    proxy->release_all_keys();
    const lines sent = decoder->take();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "key down 0x61"), 2000);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "key up 0x61"), 2000);
}

TEST_F(input_proxy_test, detach_drops_every_forward_and_counts_the_proxy) {
    // The fixture's own proxy is already counted, so the test compares with this starting value
    // and not with 0.
    const uint32_t live = desktop::input_proxy_count.load();
    {
        auto other =
            tarq::make_refc<input_proxy_qt>(tarq::refc_obj<vask::input_proxy>(decoder.raw()));
        EXPECT_EQ(desktop::input_proxy_count.load(), live + 1);
        other->detach();
    }
    EXPECT_EQ(desktop::input_proxy_count.load(), live);
    decoder->take();
    proxy->key_event(press, 'A', 0, 'a');
    // Detaching still sends its closing events: the release of the held key, then loss of focus
    // and hiding. Only after them does the decoder hear nothing more.
    proxy->detach();
    EXPECT_EQ(decoder->take(), (lines{"key down 0x61", "key up 0x61", "focus 0", "visible 0"}));
    proxy->focus(true);
    proxy->key_event(press, 'A', 0, 'a');
    proxy->focus(true); // counts as false: the key above is released, to nowhere
    // A null position has to be tolerated after a detach, just as a real one is.
    proxy->pointer(nullptr, 1);
    const vask::Point p{1, 1};
    proxy->pointer(&p, 1);
    EXPECT_TRUE(decoder->take().empty());
    EXPECT_FALSE(proxy->unicode_keys());
}

TEST_F(input_proxy_test, key_commands_release_held_keys_first) {
    // A combination is pressed in order and released in reverse. 1300 holds control (0xffe3) and
    // alt (0xffe9) around delete (0xffff), while 1301 and 1302 hold the left super key (0xffeb)
    // around l and r. 1307 adds no keys and so serves as a plain release of everything held.
    const struct {
        uint32_t code;
        lines sent; // after the release of the held key
    } rows[] = {
        {1300,
         {"key down 0xffe3", "key down 0xffe9", "key down 0xffff", "key up 0xffff", "key up 0xffe9",
          "key up 0xffe3"}},
        {1301, {"key down 0xffeb", "key down 0x6c", "key up 0x6c", "key up 0xffeb"}},
        {1302, {"key down 0xffeb", "key down 0x72", "key up 0x72", "key up 0xffeb"}},
        {1307, {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.code);
        proxy->key_event(press, 'A', 0, 'a');
        // Discards the press, so the lines compared below begin with its release.
        decoder->take();
        proxy->command(r.code);
        lines expected{"key up 0x61"};
        expected.insert(expected.end(), r.sent.begin(), r.sent.end());
        EXPECT_EQ(decoder->take(), expected);
    }
    // 1303 and 1304 lie inside the range of known codes, 1299 and 1308 just outside it. An unknown
    // code is logged and leaves the held key down, as the empty record shows.
    for (uint32_t unknown : {1303u, 1304u, 1299u, 1308u}) {
        tarq_test::log_capture log;
        proxy->key_event(press, 'A', 0, 'a');
        decoder->take();
        proxy->command(unknown);
        EXPECT_TRUE(decoder->take().empty());
        EXPECT_TRUE(log.has("input_proxy_impl: unknown combo"));
        // The key is still held after the unknown command. Without this release the next pass
        // could not press it again.
        proxy->command(1307);
    }
    // The toolkit's key event carries the first three commands too.
    decoder->take();
    // Here the event type is itself the command code. No key is held by now, so the lines match
    // the table row without a release in front.
    proxy->key_event(1301, 0, 0, 0);
    EXPECT_EQ(decoder->take(), rows[1].sent);
}

TEST_F(input_proxy_test, recording_reports_the_generated_keys_only) {
    tarq_test::log_capture log;
    proxy->command(input_proxy_impl::command_record_start);
    proxy->key_event(press, 'A', 0, 'a');
    proxy->key(0x62, 1); // a raw key of the host is not recorded
    proxy->key(0x62, 0);
    proxy->key_event(release, 'A', 0, 'a');
    proxy->command(input_proxy_impl::command_record_stop);
    // 97 is 0x61 in decimal. The raw key 0x62 reached the decoder but is absent here, and the
    // log's count of 2 leaves it out too.
    EXPECT_EQ(proxy->last_recording(),
              R"([{"method":0,"down":1,"key":97},{"method":0,"down":0,"key":97}])");
    EXPECT_TRUE(log.has("input_proxy_impl: recorded: 2 keys"));
    // The log may tell how many keys were recorded but not which: no line may contain the key's
    // value.
    for (const std::string& line : log.lines())
        EXPECT_EQ(line.find("97"), std::string::npos) << line;
    EXPECT_EQ(decoder->take(),
              (lines{"key down 0x61", "key down 0x62", "key up 0x62", "key up 0x61"}));
}

TEST_F(input_proxy_test, supports_and_version) {
    EXPECT_EQ(proxy->version(), 8u);
    for (bool qt_on : {true, false}) {
        for (bool unicode : {true, false}) {
            // Both conditions are switched under a living proxy, so supports(2) has to look at
            // them on each call. It holds only when the flag and the decoder's unicode are both
            // on.
            flag::testing::scoped_flag f(qt_flag, qt_on);
            decoder->unicode = unicode;
            EXPECT_TRUE(proxy->supports(0));
            EXPECT_TRUE(proxy->supports(1));
            EXPECT_EQ(proxy->supports(2), qt_on && unicode);
            EXPECT_FALSE(proxy->supports(3));
        }
    }
    auto lx = tarq::make_refc<deprecated_input_proxy_lx>(
        tarq::refc_obj<vask::input_proxy>(decoder.raw()));
    decoder->unicode = true;
    // The older proxy refuses feature 2 even though the decoder behind it takes unicode.
    EXPECT_FALSE(lx->supports(2));
    lx->detach();
}

TEST_F(input_proxy_test, shortcuts) {
    EXPECT_EQ(proxy->shortcut(0).id, 0u);
    EXPECT_EQ(proxy->shortcut(1).id, 0u);
    // Entries 0 and 1 are blank. 2 to 4 have no key until one is set, and from 5 on the digits
    // follow: entry 5 has 0x31, the key "1", and entry 13 has 0x39, the key "9".
    for (std::size_t i = 2; i < input_proxy_impl::shortcut_count; ++i) {
        EXPECT_EQ(proxy->shortcut(i).id, i);
        EXPECT_EQ(proxy->shortcut(i).key_code, i >= 5 ? 0x31 + (i - 5) : 0u);
        EXPECT_FALSE(proxy->shortcut(i).enabled);
    }
    tarq_test::log_capture log;
    // The three texts fill entries 2, 3 and 4. One that cannot be parsed is logged and leaves its
    // key code at 0, without stopping the entry after it.
    proxy->set_shortcuts(true, true, "0xffe3", "VK_X", "0x41");
    EXPECT_TRUE(proxy->shortcut(13).enabled);
    EXPECT_EQ(proxy->shortcut(2).key_code, 0xFFE3u);
    EXPECT_EQ(proxy->shortcut(3).key_code, 0u);
    EXPECT_EQ(proxy->shortcut(4).key_code, 0x41u);
    EXPECT_TRUE(log.has("input_proxy: invalid shortcut key: VK_X"));
    proxy->set_shortcuts(false, false, "0x1", "0x2", "0x3");
    EXPECT_FALSE(proxy->shortcut(5).enabled);
    EXPECT_FALSE(proxy->shortcut(2).enabled);
    EXPECT_EQ(proxy->shortcut(2).key_code, 0xFFE3u); // a disabled entry keeps its code
}

TEST_F(input_proxy_test, create_input_proxy_follows_the_flag) {
    for (bool qt_on : {true, false}) {
        flag::testing::scoped_flag f(qt_flag, qt_on);
        auto made =
            create_input_proxy(tarq::refc_obj<vask::input_proxy>(decoder.raw()), "0x61+0xffe9");
        ASSERT_TRUE(made);
        // Both kinds of proxy derive from input_proxy_impl, so the cast holds whichever was made.
        // The dynamic cast below then tells them apart.
        auto* impl = static_cast<input_proxy_impl*>(made.get());
        EXPECT_EQ(dynamic_cast<deprecated_input_proxy_lx*>(impl) != nullptr, !qt_on);
        // TearDown detaches only the fixture's proxy, so the one made here is detached by hand.
        made->detach();
    }
}

} // namespace
