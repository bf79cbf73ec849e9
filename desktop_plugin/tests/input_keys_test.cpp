// The key tables of the input proxies against outside oracles: Qt's documented
// key values with libX11's keysym names, keysymdef.h's U+ comments and
// libxkbcommon for keysym_to_ucs; parse_vk and the direct keys as tables.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <xkbcommon/xkbcommon.h>

#include "desktop_plugin/input/direct_keys.h"
#include "desktop_plugin/input/keysym_to_ucs.h"
#include "desktop_plugin/input/qt_keys.h"
#include "foundation/base/exception.h"
#include "foundation/flag/testing/scoped_flag.h"
#include "linux/testing/keysymdef_oracle.h"

namespace {

using namespace vask_impl;

const char* const direct_keys_flag = "2022-08-17 LIB-1269 allow direct keys in qt input proxy";

// An unknown name gives NoSymbol, which is 0. The tables therefore check for 0 before they trust
// the result.
uint32_t x_keysym(const char* name) {
    return static_cast<uint32_t>(XStringToKeysym(name));
}

// Several codes may share one keysym: 0x01000022 and 0x01000053 both give Super_L. The signs = * +
// - / come out as keypad keys, while space, comma and period keep their ordinary keysyms.
TEST(qt_keys, qt_key_codes_map_to_the_x11_keysyms_of_their_names) {
    // Qt::Key values as Qt documents them, with the keysym names of keysymdef.h.
    const struct {
        uint32_t qt;
        const char* keysym;
    } rows[] = {
        {0x01000000, "Escape"},
        {0x01000001, "Tab"},
        {0x01000002, "ISO_Left_Tab"},
        {0x01000003, "BackSpace"},
        {0x01000004, "Return"},
        {0x01000005, "KP_Enter"},
        {0x01000006, "Insert"},
        {0x01000007, "Delete"},
        {0x01000008, "Pause"},
        {0x01000009, "Print"},
        {0x0100000B, "KP_Begin"},
        {0x01000010, "Home"},
        {0x01000011, "End"},
        {0x01000012, "Left"},
        {0x01000013, "Up"},
        {0x01000014, "Right"},
        {0x01000015, "Down"},
        {0x01000016, "Prior"},
        {0x01000017, "Next"},
        {0x01000020, "Shift_L"},
        {0x01000021, "Control_L"},
        {0x01000022, "Super_L"},
        {0x01000023, "Alt_L"},
        {0x01000024, "Caps_Lock"},
        {0x01000025, "Num_Lock"},
        {0x01000026, "Scroll_Lock"},
        {0x01000030, "F1"},
        {0x01000034, "F5"},
        {0x0100003B, "F12"},
        {0x01000053, "Super_L"},
        {0x01000054, "Super_R"},
        {0x01000055, "Menu"},
        {0x01000056, "Hyper_L"},
        {0x01000057, "Hyper_R"},
        {0x01000058, "Help"},
        {0x01001103, "Alt_R"},
        {0x20, "space"},
        {0x2C, "comma"},
        {0x2E, "period"},
        {0x3D, "KP_Equal"},
        {0x2A, "KP_Multiply"},
        {0x2B, "KP_Add"},
        {0x2D, "KP_Subtract"},
        {0x2F, "KP_Divide"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.keysym);
        // A name that libX11 does not know stops the test here, before its 0 is taken for an
        // expected keysym.
        ASSERT_NE(x_keysym(r.keysym), 0u);
        EXPECT_EQ(qt_key_to_keysym(r.qt), x_keysym(r.keysym));
    }
    EXPECT_EQ(qt_key_to_keysym(0x0100000A), 0x1007FF00u); // SysReq: a vendor keysym
    // A code without an entry comes back unchanged. Letters rely on this: 0x41 stays 0x41, and
    // 0x61 is not folded to it.
    for (uint32_t code : {0x41u, 0x61u, 0x0100000Cu, 0x0100003Cu, 0x01000059u})
        EXPECT_EQ(qt_key_to_keysym(code), code);
}

TEST(qt_keys, control_characters_and_modifier_names) {
    const struct {
        uint32_t character;
        const char* keysym; // null: not listed
    } chars[] = {{9, "Tab"},      {13, "Return"}, {32, "space"}, {8, "BackSpace"},
                 {127, "Delete"}, {10, nullptr},  {27, nullptr}, {'a', nullptr}};
    // An unlisted character gives 0, unlike an unlisted key code, which is handed back. Line feed
    // (10) and escape (27) are unlisted although they are control characters.
    for (const auto& c : chars)
        EXPECT_EQ(control_char_to_keysym(c.character), c.keysym ? x_keysym(c.keysym) : 0u);
    // Names are joined with "|" in a fixed order: 0x06000000 is 0x02000000 plus 0x04000000 and
    // reads "Shift|Ctrl". No bits at all has a text of its own, whereas an unlisted bit alone
    // gives an empty text.
    const struct {
        uint32_t modifiers;
        const char* text;
    } mods[] = {{0, "No modifier"},
                {0x02000000, "Shift"},
                {0x06000000, "Shift|Ctrl"},
                {0x7E000000, "Shift|Ctrl|Alt|Meta|keypad|X11 Mode_switch"},
                {0x00000001, ""}};
    for (const auto& m : mods)
        EXPECT_EQ(modifiers_to_text(m.modifiers), m.text);
}

TEST(qt_keys, parse_vk_takes_only_lower_case_prefixed_hexadecimal) {
    // 0 can mark the throwing rows because "0x0" is itself refused, so no valid text yields 0.
    // Decimal digits, a capital X and symbolic names are refused as well.
    const struct {
        const char* text;
        uint64_t value; // 0: throws
    } rows[] = {{"0x41", 0x41}, {"0xffe3", 0xFFE3}, {"0X41", 0}, {"0x0", 0}, {"65", 0},
                {"", 0},        {"VK_CTRL", 0}};
    // With the flag off even well-formed text throws, so callers meet the same exception whether
    // the feature is off or the text is bad.
    for (bool on : {true, false}) {
        flag::testing::scoped_flag f(direct_keys_flag, on);
        for (const auto& r : rows) {
            SCOPED_TRACE(std::string(r.text) + (on ? " on" : " off"));
            if (on && r.value) {
                EXPECT_EQ(parse_vk(r.text), r.value);
            } else {
                EXPECT_THROW(parse_vk(r.text), tarq::exception);
            }
        }
    }
}

// Answers from a fixed list and records each question in order, so a test can see which keys were
// looked up as well as the outcome.
class held_keys final : public direct_keys::vk_down {
  public:
    explicit held_keys(std::vector<uint32_t> keys) : keys_(std::move(keys)) {}
    bool operator()(uint32_t key) override {
        asked.push_back(key);
        return std::find(keys_.begin(), keys_.end(), key) != keys_.end();
    }
    std::vector<uint32_t> asked;

  private:
    std::vector<uint32_t> keys_;
};

TEST(direct_keys, parse_splits_combinations_and_drops_bad_ones) {
    flag::testing::scoped_flag f(direct_keys_flag, true);
    using combination = direct_keys::combination;
    // The first key of a combination is the trigger and the ones joined by "+" must be held with
    // it. Commas, semicolons and white space separate combinations, empty pieces vanish, and a
    // dangling "+" adds nothing. One bad key drops its whole combination but not the neighbours:
    // "0x41+VK_CTRL,0x42+0xffe3" keeps only the second.
    const struct {
        const char* text;
        std::vector<combination> list;
    } rows[] = {
        {"0x61+0xffe3+0xffe9, 0x75+0xffe3+0xffe9",
         {{0x61, {0xFFE3, 0xFFE9}}, {0x75, {0xFFE3, 0xFFE9}}}},
        {"0x41+VK_CTRL", {}},
        {"0x41;;0x42\r\n 0x43 + ", {{0x41, {}}, {0x42, {}}, {0x43, {}}}},
        {"0x41+VK_CTRL,0x42+0xffe3", {{0x42, {0xFFE3}}}},
        {"", {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        direct_keys keys;
        keys.parse(r.text);
        EXPECT_EQ(keys.list(), r.list);
    }
    // This inner flag overrides the one above until the end of the test. Text that parsed before
    // now leaves the list empty, without an exception reaching the caller.
    flag::testing::scoped_flag off(direct_keys_flag, false);
    direct_keys keys;
    keys.parse("0x61+0xffe3");
    EXPECT_TRUE(keys.list().empty());
}

TEST(direct_keys, match_asks_every_other_key_and_ignores_letter_case) {
    flag::testing::scoped_flag f(direct_keys_flag, true);
    direct_keys keys;
    keys.parse("0x61+0xffe3+0xffe9,0x62");
    // 0x41 matches the entry for 0x61, and 0x42 the one for 0x62. A combination without further
    // keys matches with nothing held. 0xFFE3 does not match although it is held, since it appears
    // only as a companion key and not as a trigger.
    const struct {
        uint32_t key;
        std::vector<uint32_t> held;
        bool match;
    } rows[] = {
        {0x61, {0xFFE3, 0xFFE9}, true},
        {0x41, {0xFFE3, 0xFFE9}, true}, // Qt names the letter key by its upper case
        {0x61, {0xFFE3}, false},
        {0x62, {}, true},
        {0x42, {}, true},
        {0x63, {0xFFE3, 0xFFE9}, false},
        {0xFFE3, {0xFFE3, 0xFFE9}, false},
    };
    for (const auto& r : rows) {
        held_keys down(r.held);
        EXPECT_EQ(keys.match(r.key, down), r.match) << std::hex << r.key;
        // 0xFFE3 is held, so the search goes on to 0xFFE9 and fails there. Both questions are on
        // record, in the order of the combination.
        if (r.key == 0x61 && !r.match) {
            EXPECT_EQ(down.asked, (std::vector<uint32_t>{0xFFE3, 0xFFE9}));
        }
    }
}

TEST(keysym_to_ucs, agrees_with_keysymdef_comments) {
    const auto oracle = vask_linux_test::keysymdef_code_points();
    // Guards against an oracle that found few or no entries, with which the loop below would pass
    // without testing anything.
    ASSERT_GT(oracle.size(), 1000u);
    for (const auto& [keysym, ucs] : oracle) {
        // Above 0xFFFF only keysyms whose top byte is 1 stay in, the ones that carry a code point
        // directly. A vendor keysym such as 0x1007FF00 has 0x10 there and is skipped.
        if (keysym > 0xFFFF && (keysym >> 24) != 1) continue;
        if (keysym > 0x20AC && keysym <= 0xFFFF)
            continue; // function and keypad keys are no characters here
        EXPECT_EQ(keysym_to_ucs(keysym), ucs) << std::hex << keysym;
    }
}

// Where keysymdef.h gives only an approximate code point (or none),
// libxkbcommon chooses its own; the exact ones must agree.
TEST(keysym_to_ucs, agrees_with_libxkbcommon) {
    std::size_t compared = 0;
    for (const auto& [keysym, ucs] : vask_linux_test::keysymdef_code_points(false)) {
        if (keysym > 0x20AC) continue;
        // Counted so that the check after the loop fails if too few keysyms were compared.
        ++compared;
        EXPECT_EQ(keysym_to_ucs(keysym), xkb_keysym_to_utf32(keysym)) << std::hex << keysym;
    }
    EXPECT_GT(compared, 800u);
    // 0x0100015B is 0x01000000 plus the code point 0x15B. 0x01110000 has the same form, but
    // 0x110000 lies past the last Unicode code point, 0x10FFFF, so it has no character.
    const struct {
        uint32_t keysym;
        uint32_t ucs;
    } rows[] = {{0x0100015B, 0x15B}, {0x07E1, 0x03B1},     {0x20AC, 0x20AC},
                {0x0041, 0x41},      {0x00E9, 0xE9},       {0x0100, no_ucs},
                {0xFFBE, no_ucs},    {0x01110000, no_ucs}, {0, no_ucs}};
    for (const auto& r : rows) {
        EXPECT_EQ(keysym_to_ucs(r.keysym), r.ucs) << std::hex << r.keysym;
        // no_ucs is this function's own mark for "no character", so libxkbcommon is consulted only
        // for rows that have one.
        if (r.ucs != no_ucs) {
            EXPECT_EQ(xkb_keysym_to_utf32(r.keysym), r.ucs) << std::hex << r.keysym;
        }
    }
}

} // namespace
