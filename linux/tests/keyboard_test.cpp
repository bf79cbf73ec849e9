// GoogleTest first: Xlib defines None and Bool as macros.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "foundation/flag/testing/scoped_flag.h"
#include "foundation/testing/eventually.h"
#include "foundation/testing/log_capture.h"
#include "linux/desktop_conf.h"
#include "linux/keyboard_handler.h"
#include "linux/testing/key_probe.h"
#include "linux/testing/x_test_util.h"
#include "linux/testing/xvfb_server.h"
#include "linux/xdg_streamer.h"

namespace {

using vask_linux::key_kind_keysym;
using vask_linux::key_kind_unicode;

enum class handler_kind { xkb, watched, deprecated };

const char* name_of(handler_kind kind) {
    switch (kind) {
    case handler_kind::xkb:
        return "xkb";
    case handler_kind::watched:
        return "keyboard_handler_imp";
    case handler_kind::deprecated:
        return "deprecated_keyboard_handler_imp";
    }
    return "";
}

class keyboard_test : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(server_.started());
        env_ = std::make_unique<vask_linux_test::display_env>(server_.display());
        probe_ = std::make_unique<vask_linux_test::key_probe>();
        ASSERT_TRUE(probe_->ready());
    }

    void set_layout(const std::string& layout) {
        ASSERT_TRUE(server_.run({"setxkbmap", "-layout", layout}));
        probe_->clear();
    }

    tarq::refc_obj<vask_linux::linux_keyboard_handler> make(handler_kind kind) {
        flag::testing::scoped_flag xkb("2021-01-28 LIB-1159 reimplement linux keyboard driver",
                                       kind == handler_kind::xkb);
        flag::testing::scoped_flag watched("2019-12-14 LIB-1064 reimplement linux keyboard driver",
                                           kind == handler_kind::watched);
        vask_linux::desktop_conf conf;
        return vask_linux::alloc_keyboard_handler(conf);
    }

    // Types one character as the viewer's Unicode event.
    void type(vask_linux::linux_keyboard_handler& handler, char32_t c) {
        handler.key(true, key_kind_unicode, c);
    }
    void tap(vask_linux::linux_keyboard_handler& handler, KeySym keysym) {
        handler.key(true, key_kind_keysym, static_cast<uint32_t>(keysym));
        handler.key(false, key_kind_keysym, static_cast<uint32_t>(keysym));
    }

    vask_linux_test::xvfb_server server_;
    std::unique_ptr<vask_linux_test::display_env> env_;
    std::unique_ptr<vask_linux_test::key_probe> probe_;
};

std::string utf8(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

struct typing_case {
    const char* layout;
    handler_kind kind;
    std::u32string input;
    std::u32string typed; // the characters of input that the handler can type
};

// Each character is awaited before the next is typed: the xkb handler maps
// missing keysyms onto one spare keycode, and the probe must look up the
// press before the next remap. A final "." shows nothing else arrived.
TEST_F(keyboard_test, types_unicode_text_on_each_layout) {
    const typing_case cases[] = {
        {"us", handler_kind::xkb, U"Aa€é", U"Aa€é"},
        {"de", handler_kind::xkb, U"Aa€é", U"Aa€é"},
        {"us", handler_kind::xkb, U"Zz@~ä\u0416", U"Zz@~ä\u0416"},
        {"de", handler_kind::xkb, U"Zz@~ä\u0416", U"Zz@~ä\u0416"},
        // The core-keymap handlers type what a key of the layout gives and
        // know the Euro sign only as the old keysym 0x13A4.
        {"us", handler_kind::watched, U"Aa€é", U"Aa"},
        {"de", handler_kind::watched, U"Aa€é@ä", U"Aaä"},
        {"us", handler_kind::deprecated, U"Aa€é", U"Aa"},
    };
    for (const typing_case& c : cases) {
        SCOPED_TRACE(std::string(c.layout) + " " + name_of(c.kind));
        set_layout(c.layout);
        auto handler = make(c.kind);
        std::string expected;
        auto next = c.typed.begin();
        for (char32_t ch : c.input) {
            type(*handler, ch);
            if (next != c.typed.end() && *next == ch) {
                expected += utf8(*next++);
                ASSERT_TRUE(probe_->wait_for_text(expected)) << "got " << probe_->text();
            }
        }
        type(*handler, U'.');
        EXPECT_TRUE(probe_->wait_for_text(expected + ".")) << "got " << probe_->text();
        handler.reset();
        probe_->clear();
    }
}

// Cutting U+10041 to 16 bits would type "A".
TEST_F(keyboard_test, code_point_above_ffff_is_not_truncated) {
    set_layout("us");
    for (handler_kind kind : {handler_kind::xkb, handler_kind::watched, handler_kind::deprecated}) {
        SCOPED_TRACE(name_of(kind));
        auto handler = make(kind);
        tarq_test::log_capture log;
        type(*handler, 0x10041);
        type(*handler, 0x1F600);
        type(*handler, U'.');
        EXPECT_TRUE(probe_->wait_for_text(".")) << "got " << probe_->text();
        if (kind == handler_kind::xkb) {
            EXPECT_TRUE(log.has("keyboard: cannot inject key"));
        }
        probe_->clear();
    }
}

TEST_F(keyboard_test, held_key_stays_down_while_shift_is_restored) {
    set_layout("us");
    auto handler = make(handler_kind::xkb);
    const int a = XKeysymToKeycode(probe_->display(), XK_a);
    handler->key(true, key_kind_keysym, XK_A);
    ASSERT_TRUE(probe_->wait_for_text("A"));
    // The Shift the search called for is up again, the key itself still down.
    EXPECT_EQ(probe_->keys_down(), std::vector<int>{a});
    handler->key(false, key_kind_keysym, XK_A);
    EXPECT_TRUE(tarq_test::eventually([&] { return probe_->keys_down().empty(); }));
    ASSERT_EQ(probe_->presses().size(), 3u); // Shift_L, Shift_R, a
    EXPECT_EQ(probe_->presses()[0].keysym, static_cast<KeySym>(XK_Shift_L));
}

// The viewer's own Shift is let go for a lower-case keysym and taken again.
TEST_F(keyboard_test, viewer_shift_is_adjusted_per_keysym) {
    set_layout("us");
    for (handler_kind kind : {handler_kind::xkb, handler_kind::watched, handler_kind::deprecated}) {
        SCOPED_TRACE(name_of(kind));
        auto handler = make(kind);
        handler->key(true, key_kind_keysym, XK_Shift_L);
        tap(*handler, XK_a);
        tap(*handler, XK_B);
        ASSERT_TRUE(probe_->wait_for_text("aB")) << "got " << probe_->text();
        EXPECT_EQ(probe_->keys_down(),
                  std::vector<int>{XKeysymToKeycode(probe_->display(), XK_Shift_L)});
        handler->key(false, key_kind_keysym, XK_Shift_L);
        tap(*handler, XK_c);
        EXPECT_TRUE(probe_->wait_for_text("aBc")) << "got " << probe_->text();
        EXPECT_TRUE(probe_->keys_down().empty());
        handler.reset();
        probe_->clear();
    }
}

// Shift+Tab from the viewer must not become Tab although the keymap gives
// ISO_Left_Tab for it.
TEST_F(keyboard_test, shift_tab_keeps_shift) {
    set_layout("us");
    auto handler = make(handler_kind::xkb);
    handler->key(true, key_kind_keysym, XK_Shift_L);
    tap(*handler, XK_Tab);
    handler->key(false, key_kind_keysym, XK_Shift_L);
    ASSERT_TRUE(probe_->wait_for([&] { return probe_->presses().size() == 2; }));
    const auto& tab = probe_->presses().back();
    EXPECT_EQ(tab.keysym, static_cast<KeySym>(XK_ISO_Left_Tab));
    EXPECT_TRUE(tab.state & ShiftMask);
}

TEST_F(keyboard_test, missing_keysym_goes_through_the_spare_keycode) {
    set_layout("us");
    // The xkb handler takes the highest keycode without symbols.
    int min_keycode = 0, spare_keycode = 0;
    XDisplayKeycodes(probe_->display(), &min_keycode, &spare_keycode);
    while (spare_keycode > min_keycode && !probe_->keysyms_of(spare_keycode).empty())
        --spare_keycode;
    ASSERT_GT(spare_keycode, min_keycode) << "no keycode without symbols";
    auto handler = make(handler_kind::xkb);
    tap(*handler, XK_Cyrillic_a);
    ASSERT_TRUE(probe_->wait_for_text("\u0430"));
    EXPECT_EQ(probe_->keysyms_of(spare_keycode).front(), static_cast<KeySym>(XK_Cyrillic_a));
    // The next missing keysym reuses the keycode, with its upper case on Shift.
    tap(*handler, XK_Cyrillic_BE);
    ASSERT_TRUE(probe_->wait_for_text("\u0430\u0411"));
    const std::vector<KeySym> syms = probe_->keysyms_of(spare_keycode);
    EXPECT_NE(std::find(syms.begin(), syms.end(), XK_Cyrillic_be), syms.end());
    EXPECT_NE(std::find(syms.begin(), syms.end(), XK_Cyrillic_BE), syms.end());
    handler.reset();
    EXPECT_TRUE(probe_->keysyms_of(spare_keycode).empty());
}

// A viewer that goes away mid-press must not leave keys down on the desktop.
TEST_F(keyboard_test, keys_still_held_are_released_on_close) {
    set_layout("us");
    for (handler_kind kind : {handler_kind::xkb, handler_kind::watched, handler_kind::deprecated}) {
        SCOPED_TRACE(name_of(kind));
        auto handler = make(kind);
        tarq_test::log_capture log;
        handler->key(true, key_kind_keysym, XK_Shift_L);
        handler->key(true, key_kind_keysym, XK_b);
        handler->key(true, key_kind_keysym, XK_Control_R);
        ASSERT_TRUE(tarq_test::eventually([&] { return probe_->keys_down().size() == 3; }));
        handler.reset();
        EXPECT_TRUE(tarq_test::eventually([&] { return probe_->keys_down().empty(); }));
        if (kind == handler_kind::xkb) {
            EXPECT_TRUE(log.has("keyboard: possible BUG: pressed keys not empty"));
        }
        probe_->clear();
    }
}

// After a layout change the next keys follow the new keymap: "y" and "z"
// change places between us and de.
TEST_F(keyboard_test, follows_a_layout_change) {
    for (handler_kind kind : {handler_kind::xkb, handler_kind::watched, handler_kind::deprecated}) {
        SCOPED_TRACE(name_of(kind));
        set_layout("us");
        auto handler = make(kind);
        tap(*handler, XK_y);
        ASSERT_TRUE(probe_->wait_for_text("y"));
        set_layout("de");
        // The older handlers learn of the change from their watcher thread.
        EXPECT_TRUE(tarq_test::eventually([&] {
            probe_->clear();
            tap(*handler, XK_y);
            probe_->wait_for_text("y");
            return probe_->text() == "y";
        }));
        handler.reset();
        probe_->clear();
    }
}

// Alt_R is typed as the AltGr key that the last keymap load found; before
// any load there is none.
TEST_F(keyboard_test, alt_r_is_typed_as_altgr) {
    set_layout("us");
    const int level3 = XKeysymToKeycode(probe_->display(), XK_ISO_Level3_Shift);
    auto handler = make(handler_kind::xkb);
    handler->key(true, key_kind_keysym, XK_Alt_R);
    EXPECT_TRUE(probe_->keys_down().empty());
    handler->key(false, key_kind_keysym, XK_Alt_R);
    tap(*handler, XK_a);
    handler->key(true, key_kind_keysym, XK_Alt_R);
    EXPECT_TRUE(
        tarq_test::eventually([&] { return probe_->keys_down() == std::vector<int>{level3}; }));
    handler->key(false, key_kind_keysym, XK_Alt_R);
    EXPECT_TRUE(tarq_test::eventually([&] { return probe_->keys_down().empty(); }));
}

TEST_F(keyboard_test, release_without_press_injects_nothing) {
    set_layout("us");
    auto handler = make(handler_kind::xkb);
    tarq_test::log_capture log;
    handler->key(false, key_kind_keysym, XK_q);
    EXPECT_TRUE(log.has("keyboard: release not found -"));
    tap(*handler, XK_period);
    EXPECT_TRUE(probe_->wait_for_text("."));
    EXPECT_EQ(probe_->presses().size(), 1u);
}

// Records what the handler sends; a streamer of the real library is not needed.
class fake_streamer final : public XDG::IXDGStreamer {
  public:
    struct key_call {
        uint32_t code;
        bool pressed;
        int32_t constant;
        bool operator==(const key_call&) const = default;
    };
    void run() override {}
    void stop() override {}
    void key(uint32_t code, bool pressed, int32_t constant) override {
        keys.push_back({code, pressed, constant});
    }
    void pointer(uint8_t, uint32_t, uint8_t, int32_t, int32_t, int32_t) override {}
    void pointer_position(int32_t*, int32_t*) override {}
    void prepare_select(int32_t) override {}
    void select_stream(int32_t) override {}
    void unused_slot7() override {}
    void hold() override { ++holds; }
    void unhold() override { --holds; }

    std::vector<key_call> keys;
    int holds = 0;
};

TEST_F(keyboard_test, wayland_handler_sends_evdev_codes_to_the_streamer) {
    set_layout("us");
    fake_streamer streamer;
    auto handler = vask_linux::alloc_wayland_keyboard_handler(&streamer);
    EXPECT_EQ(streamer.holds, 1);
    handler->key(true, key_kind_keysym, XK_a); // keycode 38
    handler->key(true, key_kind_keysym, XK_s); // keycode 39, held at close
    handler->key(false, key_kind_keysym, XK_a);
    handler.reset();
    const std::vector<fake_streamer::key_call> expected{
        {30, true, 1}, {31, true, 1}, {30, false, 1}, {31, false, 1}};
    EXPECT_EQ(streamer.keys, expected);
    EXPECT_EQ(streamer.holds, 0);
    EXPECT_TRUE(probe_->keys_down().empty());
}

} // namespace
