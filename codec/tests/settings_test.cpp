/*
 * Checks the small value types and helpers around the encoder: settings and their name tables,
 * resolution choice, key-state differences, packet forms, sliding statistics and the encoding
 * timer. The tests share no state and can run in any order. Most compare a result with a literal
 * worked out by hand, so a change in rounding, field order or fallback values shows up as a
 * changed number. Time comes from explicit timestamps or a fake clock, never from waiting.
 */
#include <gtest/gtest.h>

#include "codec/common/monitor_layout.h"
#include "codec/common/resolution.h"
#include "codec/common/setting_names.h"
#include "codec/common/stat_window.h"
#include "codec/server/encoder_settings.h"
#include "codec/server/key_states.h"
#include "codec/testing/test_util.h"
#include "flags/metrics/stats.h"
#include "foundation/base/exception.h"
#include "foundation/io/netbuf.h"
#include "foundation/io/packet.h"
#include "foundation/json/zarnjson.h"

using namespace vask;

TEST(EncoderSettings, DefaultsAndInvalidate) {
    const encoder_settings d;
    EXPECT_FALSE(d.control_keyboard);
    EXPECT_TRUE(d.disable_background);
    EXPECT_TRUE(d.disable_aero);
    EXPECT_TRUE(d.use_win95power);
    EXPECT_TRUE(d.connected);
    EXPECT_EQ(d.select_monitor, -1);
    EXPECT_EQ(d.whiteboard_timeout, 10);
    EXPECT_EQ(d.black_timeout, 10);
    EXPECT_EQ(d.capture_method, 0);
    EXPECT_TRUE(d.key_filters.empty());

    encoder_settings s;
    s.black_screen_text = "away";
    s.whiteboard_file = "/p.png";
    // Moves the compared fields away from their current values so that a later comparison finds
    // them changed: switches flip, numbers drop by one and the whiteboard file gains a suffix. The
    // black screen text, like connected, stays as it was.
    s.invalidate();
    EXPECT_TRUE(s.control_keyboard);
    EXPECT_FALSE(s.disable_background);
    EXPECT_TRUE(s.disable_local);
    EXPECT_TRUE(s.connected); // not one of the compared switches
    EXPECT_EQ(s.select_monitor, -2);
    // An unsigned 0 minus 1 wraps to the largest value.
    EXPECT_EQ(s.select_window, UINT64_MAX);
    EXPECT_EQ(s.select_region,
              (select_region_t{-1, -1, 0xFFFF, 0xFFFF})); // 0 - 1 as one 64-bit number
    EXPECT_EQ(s.whiteboard_timeout, 9);
    EXPECT_EQ(s.black_timeout, 9);
    EXPECT_EQ(s.whiteboard_file, "/p.png.obsolete");
    EXPECT_EQ(s.black_screen_text, "away");

    encoder_settings r;
    // With 5 in the first field the subtraction needs no borrow, so only that field changes. This
    // shows that it is the lowest part of the 64-bit number; with all fields 0 the borrow runs
    // through the four of them.
    r.select_region = {5, 0, 0, 0};
    r.invalidate();
    EXPECT_EQ(r.select_region, (select_region_t{4, 0, 0, 0}));

    struct lock_case {
        bool connected, disable_local;
        const char* black;
        bool locked;
    };
    // Input is locked when the session is connected and either disable_local is set or there is a
    // black screen text. The last case has both reasons but no connection, so it stays unlocked.
    for (const lock_case& c :
         {lock_case{true, false, "", false}, lock_case{true, true, "", true},
          lock_case{true, false, "x", true}, lock_case{false, true, "x", false}}) {
        encoder_settings l;
        l.connected = c.connected;
        l.disable_local = c.disable_local;
        l.black_screen_text = c.black;
        EXPECT_EQ(l.local_input_locked(), c.locked);
    }
}

TEST(EncoderSettings, NameTables) {
    // Numbers in range and exact lower-case names are accepted. Everything else here, such as 9,
    // -1, an empty string or a capital letter, falls back to 0, which is also what a plain "0"
    // gives.
    const std::pair<const char*, int32_t> methods[] = {
        {"3", 3}, {"9", 0},  {"0", 0},   {"stream", 6}, {"Stream", 0}, {"magnification", 8},
        {"", 0},  {"-1", 0}, {"poll", 1}};
    for (const auto& [text, value] : methods)
        EXPECT_EQ(capture_method_from_string(text), value) << text;
    // A number outside the table gives an empty string, whereas the keyboard modes below throw.
    EXPECT_EQ(capture_method_to_string(9), "");
    EXPECT_EQ(capture_method_to_string(-1), "");
    EXPECT_EQ(capture_method_to_string(7), "snapshot");

    EXPECT_EQ(app_filter_kind_from_string("ex_style"), 6);
    EXPECT_EQ(app_filter_kind_from_string("title"), 4);
    EXPECT_EQ(app_filter_kind_from_string("Title"), 0);

    for (int32_t m = 0; m < 3; ++m)
        EXPECT_EQ(keyboard_mode_from_string(keyboard_mode_to_string(m)), m);
    // Only modes 0 to 2 have names. ADD_FAILURE is reached only when the call returns instead of
    // throwing.
    for (int32_t bad : {3, 7, -1}) {
        try {
            keyboard_mode_to_string(bad);
            ADD_FAILURE() << bad;
        } catch (const tarq::exception& e) {
            EXPECT_STREQ(e.what(), ":Error in 'keyboard_mode_to_string'");
        }
    }
    try {
        keyboard_mode_from_string("Local");
        ADD_FAILURE();
    } catch (const tarq::exception& e) {
        EXPECT_STREQ(e.what(), ":Error in 'keyboard_mode_from_string'");
    }
}

namespace {

zarnjson::element json(const std::string& text) {
    zarnjson::element e;
    e.parse(text);
    return e;
}

} // namespace

TEST(Resolution, ScaleResolution) {
    int32_t w = 0, h = 0;
    ASSERT_TRUE(scale_resolution(1920, 1080, 100, w, h));
    EXPECT_EQ(w, 1920);
    EXPECT_EQ(h, 1080);
    // The scale is a percentage of area, so each side is divided by the square root of 2, not by
    // 2, and then cut to a whole number: 1920 / 1.4142 = 1357.6 gives 1357, and 1080 gives 763.
    ASSERT_TRUE(scale_resolution(1920, 1080, 200, w, h));
    EXPECT_EQ(w, 1357);
    EXPECT_EQ(h, 763);
    // A zero or negative scale or side is refused.
    for (auto [sw, sh, scale] :
         {std::tuple{1920, 1080, 0}, {1920, 1080, -50}, {0, 1080, 100}, {1920, -1, 100}})
        EXPECT_FALSE(scale_resolution(sw, sh, scale, w, h)) << sw << "x" << sh << "@" << scale;
}

TEST(Resolution, ChooseResolution) {
    const std::string values =
        R"("values":[{"w":1920,"h":1080},{"w":1280,"h":720},{"w":800,"h":600}])";
    struct choice {
        std::string local, remote;
        bool use_scale;
        bool ok;
        Size chosen;
    };
    // The local size picks from the remote list. 1300 x 800 takes 1280 x 720, the largest entry
    // that fits, and 640 x 480, where none fits, takes 800 x 600. A missing scale is accepted, but
    // a scale of 0 fails. One bad entry spoils the whole list even after a good one: 4294967296 is
    // 2^32, too large for 32 bits.
    const choice cases[] = {
        {R"({"w":1300,"h":800})", "{" + values + "}", false, true, {1280, 720}},
        {R"({"w":640,"h":480})", "{" + values + "}", false, true, {800, 600}},
        {R"({"w":5000,"h":5000})", "{" + values + "}", true, true, {1920, 1080}},
        // Scaled: 2560 x 1440 at 200 % compares as 1810 x 1018.
        {R"({"w":2560,"h":1440,"scale":200})",
         "{" + values + R"(,"scale":100})",
         true,
         true,
         {1280, 720}},
        {R"({"w":2560,"h":1440,"scale":200})",
         "{" + values + R"(,"scale":100})",
         false,
         true,
         {1920, 1080}},
        {R"({"w":1300,"h":800,"scale":0})", "{" + values + "}", true, false, {}},
        {R"({"w":1300,"h":800})", R"({"values":[]})", false, false, {}},
        {R"({"w":1300,"h":800})", R"({"values":{"w":1}})", false, false, {}},
        {R"({"w":1300})", "{" + values + "}", false, false, {}},
        {R"({"w":1300,"h":800})",
         R"({"values":[{"w":800,"h":600},{"w":"x","h":1}]})",
         false,
         false,
         {}},
        {R"({"w":1300,"h":800})",
         R"({"values":[{"w":800,"h":600},{"w":4294967296,"h":1}]})",
         false,
         false,
         {}},
    };
    for (const choice& c : cases) {
        SCOPED_TRACE(c.local + " " + c.remote);
        Size out;
        EXPECT_EQ(choose_resolution(json(c.local), json(c.remote), c.use_scale, out), c.ok);
        // The output is compared only on success; nothing is required of it after a failure.
        if (c.ok) {
            EXPECT_EQ(out, c.chosen);
        }
    }
}

TEST(KeyStates, DiffReportsChangesAndCopies) {
    const uint32_t a = 0x61, b = 0x62;
    key_state_map previous = {{a, 1}, {b, 1}};
    // The first argument is the current state and the second the previous one. Key b is missing
    // from the current state, so it is reported as 0, a release; the unchanged a is left out.
    EXPECT_EQ(diff_key_states({{a, 1}}, previous), (key_state_map{{b, 0}}));
    // The call also overwrites the previous state with the current one, so the next difference
    // starts from here.
    EXPECT_EQ(previous, (key_state_map{{a, 1}}));
    key_state_map none;
    EXPECT_EQ(diff_key_states({{a, 1}}, none), (key_state_map{{a, 1}}));
    key_state_map changed = {{a, 1}};
    EXPECT_EQ(diff_key_states({{a, 2}}, changed), (key_state_map{{a, 2}}));
    key_state_map same = {{a, 1}};
    // Passing one map as both arguments must neither report a change nor empty it.
    EXPECT_TRUE(diff_key_states(same, same).empty());
    EXPECT_EQ(same, (key_state_map{{a, 1}}));
}

TEST(PacketForms, PushOrderAndRoundTrip) {
    netbuf p;
    push_rect(p, {1, 2, 3, 4});
    int32_t v;
    // Values come off a netbuf from the end pushed last. For x to come out first, push_rect has to
    // push its fields in reverse.
    for (int32_t expected : {1, 2, 3, 4}) {
        netbuf_packet::pop_int32(p, v);
        EXPECT_EQ(v, expected);
    }
    push_point(p, {-7, 9});
    Point pt;
    pop_point(p, pt);
    EXPECT_EQ(pt, (Point{-7, 9}));

    // The two records come back in reverse order for the same reason, the 800 x 600 one first. The
    // negative x checks that the sign survives.
    write_monitor_record(p, {{-1920, 0, 1920, 1080}, 1});
    write_monitor_record(p, {{0, 0, 800, 600}, 0});
    monitor_record m;
    read_monitor_record(p, m);
    EXPECT_EQ(Rect(m.rect), (Rect{0, 0, 800, 600}));
    EXPECT_EQ(m.selected, 0);
    read_monitor_record(p, m);
    EXPECT_EQ(Rect(m.rect), (Rect{-1920, 0, 1920, 1080}));
    EXPECT_EQ(m.selected, 1);
    // Nothing is left over, so the pops took exactly what the pushes wrote. One more read then has
    // to throw.
    EXPECT_TRUE(p.empty());
    EXPECT_THROW(read_monitor_record(p, m), tarq::exception);
}

TEST(StatWindow, SlidesOverTenSlots) {
    stat_window w(200);
    const uint64_t t0 = 1000000;
    w.add_at(5, t0);
    // 50 is less than the 200 of one slot, so this sample shares the slot of the first. The next
    // one lands three slots later, for a sum of 5 + 9 + 7 = 21.
    w.add_at(9, t0 + 50);
    w.add_at(7, t0 + 3 * 200);
    EXPECT_EQ(w.count(), 3u);
    EXPECT_EQ(w.sum(), 21u);
    EXPECT_EQ(w.max(), 9u);
    // Nine periods on, the first slot is still one of the ten, so nothing has been dropped yet.
    w.advance(t0 + 9 * 200);
    EXPECT_EQ(w.count(), 3u);
    w.advance(t0 + 10 * 200); // the first period's slot comes round again
    EXPECT_EQ(w.count(), 1u);
    EXPECT_EQ(w.sum(), 7u);
    // The dropped slot held the maximum of 9, so the maximum has to come from the slots that
    // remain.
    EXPECT_EQ(w.max(), 7u);
    EXPECT_EQ(w.mean(t0 + 10 * 200), 7u);

    // Idle for more than ten periods: the next sample counts alone.
    w.add_at(100, t0 + 30 * 200);
    EXPECT_EQ(w.count(), 1u);
    EXPECT_EQ(w.max(), 100u);

    stat_window empty(200);
    // With no samples the mean is 0 rather than a division by zero.
    EXPECT_EQ(empty.mean(t0), 0u);
}

TEST(StatWindow, RecordKeepsLifetimeTotals) {
    vask_test::fake_clock clock(500000);
    stat_record r;
    // Without samples the lifetime mean is -1, which cannot be mistaken for a mean of 0.
    EXPECT_EQ(r.lifetime_mean(), -1.0);
    r.add(10);
    clock.advance(10 * 6000 * 3);
    r.add(20);
    EXPECT_EQ(r.window().count(), 1u); // the first left the window
    EXPECT_EQ(r.total_count(), 2u);
    // The window has lost the first sample, but the lifetime totals still hold both: (10 + 20) / 2
    // = 15.
    EXPECT_DOUBLE_EQ(r.lifetime_mean(), 15.0);
}

namespace {

// Records what a statistic is given.
class recorded_stat final : public tarq::metric::stats_ifc {
  public:
    // Pairs of value and count in the order they were added. The timer passes the state number
    // plus one as the value and its percentage as the count.
    std::vector<std::pair<int32_t, int32_t>> adds;

    int32_t version() override { return 2; }
    const tarq::metric::stats_definition* definition() override { return nullptr; }
    void add(int32_t value, int32_t count) override { adds.emplace_back(value, count); }
    uint64_t totals(uint32_t*, uint64_t*) override { return 0; }
    bool bucket(uint64_t, uint32_t*, uint32_t*, uint32_t*) override { return false; }
    tarq::metric::stats_snapshot* snapshot() override { return nullptr; }
    void update_snapshot(tarq::metric::stats_snapshot*) override {}
};

} // namespace

TEST(EncodingTimer, ReportsSharesInPercent) {
    vask_test::fake_clock clock(40000);
    encoding_timer t;
    EXPECT_EQ(t.state(), encoding_timer::no_state);
    t.switch_state(0);
    mark_encoding_start(t);
    EXPECT_TRUE(t.running());
    clock.advance(250);
    t.switch_state(3);
    // Switching to the state already active must not lose or restart its time.
    t.switch_state(3);
    clock.advance(500);
    recorded_stat shares;
    t.report(&shares);
    // 250 and 500 of 750 are 33.3 and 66.7 percent, rounded to 33 and 67. States 0 and 3 appear as
    // 1 and 4.
    EXPECT_EQ(shares.adds, (std::vector<std::pair<int32_t, int32_t>>{{1, 33}, {4, 67}}));
    EXPECT_EQ(t.spent(0), 250u);
    // No switch followed the last 500, so report() itself has to close the running state.
    EXPECT_EQ(t.spent(3), 500u);

    encoding_timer fresh;
    fresh.switch_state(2);
    mark_encoding_start(fresh);
    recorded_stat none;
    // No time has passed, so there is no total to take shares of and nothing is added.
    fresh.report(&none);
    EXPECT_TRUE(none.adds.empty());

    // A state outside 0..12 is timed nowhere.
    encoding_timer odd;
    mark_encoding_start(odd);
    odd.switch_state(-4);
    clock.advance(100);
    odd.switch_state(1);
    clock.advance(100);
    recorded_stat half;
    odd.report(&half);
    // The 100 spent in state -4 still counts towards the total of 200, so state 1 gets 50 percent
    // and the other half is reported for no state.
    EXPECT_EQ(half.adds, (std::vector<std::pair<int32_t, int32_t>>{{2, 50}}));
}
