// The view runner behind the desktop socket: the frames it hands the host
// follow the shared desktop, the host view's input reaches the sharing side,
// its published values, actions, ioctls, shortcuts and statistics timer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "codec/common/thread_executor.h"
#include "desktop_plugin/plugin/object_counters.h"
#include "desktop_plugin/session/socket_session.h"
#include "desktop_plugin/tests/view_fixture.h"
#include "desktop_plugin/view/view_runner.h"
#include "foundation/abi/input_event.h"
#include "foundation/json/zarnjson.h"
#include "foundation/process/system_info.h"
#include "foundation/task/task.h"

namespace {

using desktop_test::eventually;
using desktop_test::jq;
using desktop_test::recording_commands;
using desktop_test::viewing_pair;
using zarnjson::element;

// Compares the viewer's frame with a picture given as bytes, four to a pixel: a 64x48 frame has
// 3072 pixels and needs 12288 bytes. The size check comes first, so a frame of another size is
// just unequal and the loop can't read past the picture.
bool frame_equals(stand_in::memory_frame& frame, const std::vector<uint8_t>& picture) {
    const std::vector<uint32_t> pixels = frame.pixels();
    if (pixels.size() * 4 != picture.size()) return false;
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        uint32_t want;
        // Copied out byte by byte, because a byte vector may not be read through a uint32_t
        // pointer.
        std::memcpy(&want, &picture[i * 4], 4);
        // The top byte of a pixel carries no colour, so the two sides may differ there.
        if ((pixels[i] & 0xffffff) != (want & 0xffffff)) return false;
    }
    return true;
}

// A missing key becomes the JSON text "null", so a filter such as ".whole == 0" then fails in jq
// instead of seeing invalid input.
std::string json_at(host::host_session& s, const std::string& key) {
    element e;
    return s.tree().get(key, e) ? e.to_string() : "null";
}

// The view number of B's runner, from the "last" key it writes at start.
int32_t view_number(host::host_session& b) {
    // The prefix is 8 characters long, so "view.id_7" gives 7. Text without the prefix gives -1
    // and a prefix without digits gives 0, which is why the caller asks for a number above 0.
    const std::string last = b.tree().get_text("desktop.last");
    return last.rfind("view.id_", 0) == 0 ? std::atoi(last.c_str() + 8) : -1;
}

// Runs one view through its whole life over the linked sessions: announcement, first picture, a
// later change, input going back, and the viewer's stop.
TEST(ViewRunner, FramesFollowTheSharedDesktopAndInputGoesBack) {
    viewing_pair p(64, 48);
    // Each channel stays below 256 (at most 252, 235 and 189), so none spills into the next. Red
    // follows x and green follows y, so shifted or swapped pixels can't match by chance.
    p.driver->paint({0, 0, 64, 48}, [](int32_t x, int32_t y) {
        return uint32_t(x * 4) << 16 | uint32_t(y * 5) << 8 | uint32_t((x ^ y) * 3);
    });
    auto stream = p.share(3);
    // The announcement is handled asynchronously. The frame's name is the first sign on B that a
    // view exists, and everything below depends on it.
    ASSERT_TRUE(eventually([&] { return !p.b->last_input_frame().empty(); }));
    const std::string name = p.b->last_input_frame();
    const int32_t n = view_number(*p.b.get());
    ASSERT_GT(n, 0);
    EXPECT_EQ(name, std::to_string(n) + "_1");
    EXPECT_EQ(p.sb->viewed_stream(), 3);
    EXPECT_EQ(p.b->tree().get_text("desktop.active_view"), "1");
    EXPECT_TRUE(jq(json_at(*p.b.get(), viewing_pair::view_key(n, "image")),
                   ".path == \"" + name + "\" and .w == 64 and .h == 48"));
    auto frame = p.b->frame(name);
    ASSERT_TRUE(frame);
    // The frame can be there before its pixels are, so the content is polled rather than compared
    // once.
    EXPECT_TRUE(eventually([&] { return frame_equals(*frame.get(), p.driver->image()); }));

    // A later drawing arrives too.
    p.driver->paint({10, 10, 20, 5}, [](int32_t, int32_t) { return 0x00102030u; });
    // Uses the frame object fetched earlier: updates have to land in that same frame, not in a new
    // one under another name.
    EXPECT_TRUE(eventually([&] { return frame_equals(*frame.get(), p.driver->image()); }));
    EXPECT_EQ(p.b->tree().get_text(viewing_pair::view_key(n, "state")), "running");
    EXPECT_TRUE(jq(json_at(*p.b.get(), viewing_pair::view_key(n, "size")), ". == {w:64,h:48}"));

    auto input = p.b->frame_input(name);
    ASSERT_TRUE(input);
    const tarq_abi::Point at{12, 34};
    input->pointer(&at, 1);
    EXPECT_TRUE(p.driver->wait_events([](const std::vector<std::string>& e) {
        return std::find(e.begin(), e.end(), "mouse 1 12,34") != e.end();
    }));

    // The viewer's stop ends the decoder, the runner and the peer's stream.
    std::string error;
    element out;
    // Stops the view through the state callback, the way the host would, so the steps that follow
    // also cover the callback's registration.
    ASSERT_TRUE(p.b->tree().call_state_callback("stop", {}, out, error)) << error;
    EXPECT_TRUE(eventually([&] { return p.sb->viewed_stream() == -1; }));
    EXPECT_TRUE(eventually([&] { return p.sa->shared_stream() == -1; }));
    EXPECT_TRUE(eventually(
        [&] { return p.b->tree().get_text(viewing_pair::view_key(n, "state")) == "deleted"; }));
    // Read once, without polling: active_view has to be cleared by the time the state reads
    // "deleted".
    EXPECT_EQ(p.b->tree().get_text("desktop.active_view"), "0");
}

// A runner on B that is not in the stream map: its commands reach A's recorder.
struct lone_runner {
    // Declared first and so destroyed last: the sessions and sockets outlive the runner that uses
    // them.
    viewing_pair p;
    tarq::refc_obj<recording_commands> peer = tarq::make_refc<recording_commands>();
    tarq::refc_obj<view_runner> runner;
    int32_t n = 0;

    lone_runner() {
        // Set before the runner exists, so that whatever the runner sends from its creation on
        // reaches the recorder.
        p.sa->set_command_handler(peer);
        runner = view_runner::create(&p.sb->session(), p.sb->create_transport(5, false),
                                     &p.sb->monitor_shortcuts());
        n = runner->view_number();
    }
    // Tests may have stopped the runner themselves, hence the catch. The pair must not be torn
    // down while other threads still hold the runner, so the destructor waits until the reference
    // in this struct is the last one.
    ~lone_runner() {
        try {
            runner->stop();
        } catch (const tarq::exception&) {
            // closed already
        }
        EXPECT_TRUE(eventually([&] { return runner->ref_count() == 1; }));
        runner.reset();
    }
    std::string state() { return p.b->tree().get_text(key("state")); }
    std::string key(const std::string& k) const { return viewing_pair::view_key(n, k); }
    std::string text(const std::string& k) { return p.b->tree().get_text(key(k)); }
    // Calls a named action through B's state tree, as the host would. The result tells whether the
    // call was accepted, not whether a command was sent; for that, look at sent().
    bool act(const std::string& name, const element& value, std::string* error = nullptr) {
        element out;
        std::string e;
        const bool ok = p.b->tree().call_state_callback(name, value, out, e);
        if (error) *error = e;
        return ok;
    }
    // Argument packets of the recorded commands with exactly this name, in order of arrival.
    // Commands cross the link asynchronously, so callers poll the size before they index into the
    // result.
    std::vector<std::string> sent(const std::string& name) {
        std::vector<std::string> out;
        for (const auto& c : peer->seen())
            if (c.name == name) out.push_back(c.args);
        return out;
    }
};

element text_value(const std::string& s) {
    element e;
    e.make_string() = s;
    return e;
}

element number_value(int64_t v) {
    element e;
    e.make_number() = v;
    return e;
}

// Three monitors of which only the middle one is selected. There are two names for three monitors,
// so the last one has to fall back to its key, "m_2".
vask::monitor_layout three_monitors() {
    vask::monitor_layout l;
    l.monitors = {{{0, 0, 100, 50}, 0}, {{100, 0, 80, 60}, 1}, {{180, 10, 40, 40}, 0}};
    l.names = {"left", "middle"};
    return l;
}

// Feeds a layout straight into the runner and checks the JSON derived from it, first with one
// monitor of three selected, then with a single selected one.
TEST(ViewRunner, LayoutReportPublishesMonitorsRegionsAndBounds) {
    lone_runner t;
    EXPECT_EQ(t.text("state"), "created");
    EXPECT_EQ(t.text("type"), "view");

    // Before a layout the desktop is {0, 0, -1, -1}: no real focus is whole.
    t.runner->focus_changed({0, 0, 220, 60});
    EXPECT_TRUE(jq(json_at(*t.p.b.get(), t.key("focus")), ".whole == 0 and .w == 220"));

    t.runner->monitors_changed({220, 60}, three_monitors());
    const std::string monitors = json_at(*t.p.b.get(), t.key("monitors"));
    EXPECT_TRUE(jq(monitors, "keys == [\"m_0\",\"m_1\",\"m_2\"]")) << monitors;
    // Compares the whole object, so an extra or a missing field fails as well. Only the selected
    // monitor has "r", the link to its region.
    EXPECT_TRUE(jq(monitors, ".m_1 == {x:100,y:0,w:80,h:60,s:1,name:\"middle\",id:1,r:\"r_0\"}"))
        << monitors;
    EXPECT_TRUE(jq(monitors, ".m_0.s == 0 and (.m_0 | has(\"r\") | not)")) << monitors;
    EXPECT_TRUE(jq(monitors, ".m_2.name == \"m_2\" and .m_0.name == \"left\"")) << monitors;
    const std::string regions = json_at(*t.p.b.get(), t.key("regions"));
    // The region begins at 0,0 although its monitor begins at 100,0; the offset of 100 appears in
    // the bounds checked below.
    EXPECT_TRUE(jq(regions, ". == {r_0:{x:0,y:0,w:80,h:60,m:\"m_1\",name:\"middle\",id:1}}"))
        << regions;
    // The monitors' right edges are 100, 180 and 220 and their lower edges 50, 60 and 50, so
    // together they span 220x60. The regions' bounds are those of the middle monitor alone.
    const std::string bounds = json_at(*t.p.b.get(), t.key("bounds"));
    EXPECT_TRUE(jq(bounds, ".monitors == {x:0,y:0,w:220,h:60} and "
                           ".regions == {x:100,y:0,w:80,h:60}"))
        << bounds;
    EXPECT_EQ(t.text("multimon"), "1");
    EXPECT_EQ(t.text("stream_all"), "0");
    EXPECT_EQ(t.text("state"), "running");

    // The same focus as before the layout now covers the full 220x60 desktop and counts as whole.
    t.runner->focus_changed({0, 0, 220, 60});
    EXPECT_TRUE(jq(json_at(*t.p.b.get(), t.key("focus")), ".whole == 1"));

    // With a single monitor, and that one selected, multimon and stream_all both flip.
    vask::monitor_layout one;
    one.monitors = {{{0, 0, 220, 60}, 1}};
    t.runner->monitors_changed({220, 60}, one);
    EXPECT_EQ(t.text("multimon"), "0");
    EXPECT_EQ(t.text("stream_all"), "1");
}

// Without high colour on the peer, the best quality, asked for by name, as "64k" or by an empty
// string, turns into its ZRLE form. A quality that is already ZRLE passes unchanged.
TEST(ViewRunner, QualityFollowsThePeersColourCapability) {
    struct quality_case {
        const char* asked;
        bool hi_colour;
        const char* used;
    };
    const quality_case cases[] = {
        {"64k", false, "best_quality_ZRLE"},
        {"", false, "best_quality_ZRLE"},
        {"best_quality", false, "best_quality_ZRLE"},
        {"64k", true, "best_quality"},
        {"", true, "best_quality"},
        {"ZRLE_8", false, "ZRLE_8"},
    };
    lone_runner t;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.asked) + (c.hi_colour ? " hi" : ""));
        // Set anew for each row on the same runner, so the capability has to be looked up at each
        // request and not just once at creation.
        t.p.sb->session().caps().req_show_hi_color = c.hi_colour;
        t.runner->ioctl("quality", c.asked);
        EXPECT_EQ(t.text("quality"), c.used);
        ASSERT_TRUE(t.act("quality", text_value(c.asked)));
        EXPECT_EQ(t.text("quality"), c.used);
    }
}

// Checks that each ioctl writes its one field of the view node and returns an empty string.
TEST(ViewRunner, IoctlsWriteTheViewState) {
    auto packet_int = [](int32_t v) {
        std::string s;
        string_packet::push_int32(s, v);
        return s;
    };
    struct ioctl_case {
        std::string name, value, key, expected; // expected "" means absent
    };
    // The rows share one runner and build on each other. "remote_stream_play" has to remove the
    // pause value left by the row before it, and after the first res_black_screen row neither a 0
    // nor an empty packet may leave anything but 2. For a pause, an empty packet counts as 0.
    const ioctl_case cases[] = {
        {"remote_control_enable", "", "control", "1"},
        {"remote_control_disable", "", "control", "0"},
        {"local_user_active", "", "user_active", "1"},
        {"local_user_pasive", "", "user_active", "0"},
        {"desktop_driver_up", "x11 (shm)", "desktop_driver_text", "x11 (shm)"},
        {"remote_stream_pause", packet_int(4), "pause", "4"},
        {"remote_stream_pause", "", "pause", "0"},
        {"remote_stream_play", "", "pause", ""},
        {"res_black_screen", packet_int(2), "res_black_screen", "2"},
        {"res_black_screen", packet_int(0), "res_black_screen", "2"},
        {"res_black_screen", "", "res_black_screen", "2"},
    };
    lone_runner t;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + c.key);
        EXPECT_EQ(t.runner->ioctl(c.name, c.value), "");
        EXPECT_EQ(t.text(c.key), c.expected);
    }
    // Unknown names are only logged.
    EXPECT_EQ(t.runner->ioctl("whiteboard_file", "/tmp/x.png"), "");
}

TEST(ViewRunner, ActionsSendCommandsToThePeer) {
    lone_runner t;
    // Control only where the viewer may control.
    t.p.b->tree().set_text("desktop.view_control", "false");
    // The action succeeds even though control is not allowed; it merely sends nothing. Of the
    // three requests only the two made after the switch to "true" are counted below.
    ASSERT_TRUE(t.act("request_control", text_value("")));
    t.p.b->tree().set_text("desktop.view_control", "true");
    ASSERT_TRUE(t.act("request_control", text_value("compatibility")));
    ASSERT_TRUE(t.act("request_control", text_value("")));

    // Drivers 0 to 9 to a peer that offers a choice; the rest goes nowhere.
    t.p.sb->session().caps().desktop_driver = 1;
    // 10 and -1 are out of range and "3" is text, not a number. All four calls are accepted, but
    // only the last one yields a command.
    for (const element& v : {number_value(10), number_value(-1), text_value("3"), number_value(3)})
        ASSERT_TRUE(t.act("desktop_driver", v));
    // A monitor that is no number is all monitors.
    ASSERT_TRUE(t.act("monitor", text_value("two")));
    // The last selection wins: selected_monitor is expected to be 1 below, not the -1 sent just
    // before.
    ASSERT_TRUE(t.act("monitor", number_value(1)));

    std::string error;
    element bad_mode;
    // An unknown mode makes the call itself fail, unlike the ignored values above, and the error
    // names the conversion that refused it.
    bad_mode.make_object()["mode"].make_string() = "sideways";
    EXPECT_FALSE(t.act("unicode", bad_mode, &error));
    EXPECT_NE(error.find("keyboard_mode_from_string"), std::string::npos) << error;

    // The monitor selections were asked for last. Once both are in, the control counts below are
    // read without polling, which relies on commands arriving in order.
    ASSERT_TRUE(eventually([&] { return t.sent("select_monitor").size() == 2; }));
    EXPECT_TRUE(eventually([&] { return t.sent("desktop_driver").size() == 1; }));
    EXPECT_EQ(t.sent("req_control_f12").size(), 1u);
    EXPECT_EQ(t.sent("req_control").size(), 1u);
    std::string args = t.sent("select_monitor")[0];
    // Starts at 0, so a pop that left it untouched could not pass for the expected -1.
    int32_t monitor = 0;
    string_packet::pop_int32(args, monitor);
    EXPECT_EQ(monitor, -1);
    EXPECT_EQ(t.p.b->tree().get_text("desktop.selected_monitor"), "1");
    std::string driver = t.sent("desktop_driver")[0];
    int64_t d = 0;
    string_packet::pop_int64(driver, d);
    EXPECT_EQ(d, 3);
}

// Drives each shortcut from a given shown monitor and checks both the command sent to the peer and
// the value kept in B's tree.
TEST(ViewRunner, MonitorShortcutsNavigateTheShownMonitor) {
    lone_runner t;
    vask::monitor_layout two;
    two.monitors = {{{0, 0, 100, 50}, 1}, {{100, 0, 100, 50}, 0}};
    t.runner->monitors_changed({200, 50}, two);
    struct step {
        uint32_t kind;
        int32_t shown;    // "selected_monitor" before
        int32_t selected; // what is sent; -2: nothing
    };
    // With two monitors, kind 2 moves one up and stops at monitor 1, kind 3 moves one down and
    // stops at 0, and kind 4 selects -1, all monitors. Kind 6 selects monitor 1. A step that would
    // select what is already shown, such as 4 from -1, sends nothing, and neither does kind 9
    // here.
    const step steps[] = {
        {2, 0, 1},   {2, 1, -2}, {3, 1, 0}, {3, 0, -2},  {4, 0, -1},
        {4, -1, -2}, {5, 0, -2}, {6, 0, 1}, {9, -1, -2},
    };
    std::size_t expected = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(std::to_string(s.kind) + " from " + std::to_string(s.shown));
        // Written before every step, so no row depends on where the previous one ended.
        t.p.b->tree().set("desktop.selected_monitor", number_value(s.shown));
        uint32_t kind = s.kind;
        t.runner->shortcut(kind);
        // A silent step has no arrival to wait for. It leaves the expected count alone, so a
        // command it did send would put the later counts off.
        if (s.selected == -2) continue;
        ++expected;
        ASSERT_TRUE(eventually([&] { return t.sent("select_monitor").size() == expected; }));
        std::string args = t.sent("select_monitor").back();
        int32_t m = 0;
        string_packet::pop_int32(args, m);
        EXPECT_EQ(m, s.selected);
        EXPECT_EQ(t.p.b->tree().get_text("desktop.selected_monitor"), std::to_string(s.selected));
    }
    // Four of the nine steps send a command.
    EXPECT_EQ(t.sent("select_monitor").size(), expected);
}

// Records when each statistics packet reaches the host's named callback.
class push_clock final : public plugin::abi_object<plugin_abi::callback_ifc> {
  public:
    // Notes only the time; the payload is read later from the host's record. The lock is needed
    // because pushes arrive while the test thread may be reading.
    int32_t call(const plugin_abi::abi_string_ops*, const void*, netbuf_handle) override {
        std::lock_guard<std::mutex> g(lock_);
        times_.push_back(std::chrono::steady_clock::now());
        return 0;
    }
    // The shortest time between two consecutive pushes.
    std::chrono::steady_clock::duration shortest_gap() const {
        std::lock_guard<std::mutex> g(lock_);
        // With fewer than two pushes this maximum is returned and would satisfy any lower limit,
        // so callers have to wait for several pushes first.
        auto gap = std::chrono::steady_clock::duration::max();
        for (std::size_t i = 1; i < times_.size(); ++i)
            gap = std::min(gap, times_[i] - times_[i - 1]);
        return gap;
    }

  private:
    mutable std::mutex lock_;
    std::vector<std::chrono::steady_clock::time_point> times_;
};

// Reads a packet from its end as the host does. An integer is its magnitude,
// least significant byte first, then a byte with the magnitude's length (bit 7:
// negative); a string is its bytes, then its length as an integer.
class packet_tail {
  public:
    explicit packet_tail(std::string bytes) : bytes_(std::move(bytes)) {}
    bool empty() const { return bytes_.empty(); }
    // The bytes 2C 01 02 give 300: the count byte says two, and 0x2C + 0x01 * 256 = 300. With 82
    // as the count byte the result is -300. A count of 0 gives 0.
    int64_t integer() {
        if (bytes_.empty()) throw std::runtime_error("no count byte");
        const auto head = static_cast<uint8_t>(bytes_.back());
        const std::size_t n = head & 0x7f;
        bytes_.pop_back();
        // More than 8 bytes would shift past 64 bits. The count byte is already removed, so n is
        // compared only with the bytes in front of it.
        if (n > 8 || n > bytes_.size()) throw std::runtime_error("bad count byte");
        uint64_t magnitude = 0;
        for (std::size_t i = 0; i < n; ++i)
            magnitude |= uint64_t{static_cast<uint8_t>(bytes_[bytes_.size() - n + i])} << (8 * i);
        bytes_.resize(bytes_.size() - n);
        return head & 0x80 ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    }
    // For "fps" the packet ends in the three letters, then 03 01: integer() takes the last two
    // bytes and returns 3, and the three letters before them are the text. A length of 0 gives an
    // empty string.
    std::string text() {
        const int64_t n = integer();
        // The sign is tested first, because a negative length would become a huge number in the
        // cast.
        if (n < 0 || static_cast<uint64_t>(n) > bytes_.size())
            throw std::runtime_error("bad length");
        std::string out = bytes_.substr(bytes_.size() - n);
        bytes_.resize(bytes_.size() - n);
        return out;
    }

  private:
    std::string bytes_;
};

// Follows the timer through on, off, on again and the end of the view. The view's name serves both
// as its node in the host's tree and as the callback the packets go to.
TEST(ViewRunner, StatisticsTimerEndsWithTheView) {
    lone_runner t;
    const std::string name = "view_id_" + std::to_string(t.n);
    element described;
    EXPECT_TRUE(t.p.host.tree().get("debug.performance.vask." + name, described));
    auto payloads = [&] {
        std::vector<std::string> out;
        for (const auto& [callback, payload] : t.p.host.invocations())
            if (callback == name) out.push_back(payload);
        return out;
    };
    auto pushed = [&] { return payloads().size(); };
    auto clock = tarq::make_refc<push_clock>();
    // Registered before the option is switched on, so the clock sees the pushes from the first
    // one.
    t.p.host.register_callback(tarq_abi::string_ops(), &name, clock.get(), 1);
    t.p.host.tree().set("debug.options.statistics", number_value(1));
    // Set a second time on purpose: the repeated notification must not start another timer.
    t.p.host.tree().set("debug.options.statistics", number_value(1));
    // Six pushes give five gaps to take the minimum of.
    ASSERT_TRUE(eventually([&] { return pushed() >= 6; }));
    // A period counts from the end of the previous run, so one timer's pushes
    // are never much closer than 100 ms; a second timer's would fall in between.
    EXPECT_GE(clock->shortest_gap(), std::chrono::milliseconds(90));

    // Per statistic in name order its name and value, then the count last.
    const char* const names[] = {"fps",
                                 "jpeg_pix",
                                 "jpeg_times",
                                 "received_bytes",
                                 "rect_times",
                                 "render_times",
                                 "render_times_max",
                                 "rle_times",
                                 "send_bytes",
                                 "update_times",
                                 "update_times_max",
                                 "update_waits",
                                 "update_waits_max",
                                 "zrle_pix",
                                 "zrle_times"};
    packet_tail packet(payloads().back());
    // The count was pushed last and so comes off first. A wrong count ends the test before the
    // names are read.
    ASSERT_EQ(packet.integer(), 15);
    // Runs from index 14 down to 0, since reading from the end meets the last statistic first.
    // Testing before the decrement keeps the unsigned index from wrapping. Within an entry the
    // value likewise comes off before its name.
    for (std::size_t i = std::size(names); i-- > 0;) {
        const int64_t value = packet.integer();
        EXPECT_TRUE(value >= INT32_MIN && value <= INT32_MAX) << value;
        EXPECT_EQ(packet.text(), names[i]);
    }
    EXPECT_TRUE(packet.empty());

    t.p.host.tree().set("debug.options.statistics", number_value(0));
    // Gives a run already under way time to finish. The second wait then spans about three periods
    // in which no push may come.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::size_t after_off = pushed();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(pushed(), after_off);

    // Left on, the timer ends with the view.
    t.p.host.tree().set("debug.options.statistics", number_value(1));
    ASSERT_TRUE(eventually([&] { return pushed() > after_off; }));
    t.runner->stop();
    // Waits until no task holds the runner any more, so the count taken below can't be raised by a
    // late run.
    ASSERT_TRUE(eventually([&] { return t.runner->ref_count() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::size_t at_close = pushed();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(pushed(), at_close);
    EXPECT_FALSE(t.p.host.tree().get("debug.performance.vask." + name, described));
    // The runner's subscription to the debug options must be gone as well, or a later change would
    // still call into it.
    EXPECT_EQ(t.p.host.tree().notify_count("debug.options."), 0u);
}

// "debug.options.draw" picks the decoder's debug mode as |draw| % 4. Mode 1
// outlines each changed rectangle drawn into frame 0, the presented one; mode 2
// outlines only those of the back buffer, which a lossless stream never fills.
TEST(ViewRunner, DebugDrawOutlinesTheChanges) {
    struct draw_case {
        int64_t draw;
        bool outlined;
    };
    // |-5| % 4 is 1 and outlines; |-6| % 4 is 2; 4 and 0 both give 0. The outlined case comes
    // first, so the next one also shows that a new drawing removes the old outline.
    const draw_case cases[] = {{-5, true}, {-6, false}, {4, false}, {0, false}};
    viewing_pair p(64, 48);
    auto stream = p.share(3);
    ASSERT_TRUE(eventually([&] { return !p.b->last_input_frame().empty(); }));
    auto frame = p.b->frame(p.b->last_input_frame());
    ASSERT_TRUE(frame);
    // The first full picture has to be in before any case runs, so that each case sees only the
    // update of its own rectangle.
    ASSERT_TRUE(eventually([&] { return frame_equals(*frame.get(), p.driver->image()); }));
    const vask::Rect change{16, 16, 32, 16};
    uint32_t colour = 0x00204060;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.draw);
        p.host.tree().set("debug.options.draw", number_value(c.draw));
        // A new colour for each case (0x304864, then 0x405068 and so on), so pixels left from the
        // previous case can't pass for the new drawing.
        colour += 0x00100804;
        p.driver->paint(change, [&](int32_t, int32_t) { return colour; });
        if (!c.outlined) {
            EXPECT_TRUE(eventually([&] { return frame_equals(*frame.get(), p.driver->image()); }));
            continue;
        }
        // The inside shows the change; its border does not.
        const auto at = [&](int32_t x, int32_t y) {
            return frame->pixels()[y * 64 + x] & 0xffffff;
        };
        // The rectangle covers x 16 to 47 and y 16 to 31. Its corner differs from the new colour
        // even before the update arrives, so the inner pixel is tested too: it proves that the
        // update has been drawn.
        EXPECT_TRUE(eventually([&] { return at(37, 23) == colour && at(16, 16) != colour; }));
        // The opposite corner, 16 + 32 - 1 and 16 + 16 - 1, shows that the outline reaches the far
        // edges.
        EXPECT_NE(at(47, 31), colour);
    }
}

// Occupies every worker of a pool while it lives: what is posted there
// meanwhile waits, as it may when the host ends a session.
class held_pool {
  public:
    // Posts one blocking task per worker and returns only when all of them are running. This
    // relies on the pool having as many workers as there are CPUs; with fewer, or with a worker
    // that never comes free, the constructor would not return.
    explicit held_pool(const tarq::executor_pair& pool) {
        const int workers = std::max(1, tarq::get_cpu_count());
        for (int i = 0; i < workers; ++i)
            tarq::post_task(held_log, pool, [s = state_] {
                std::unique_lock<std::mutex> l(s->lock);
                ++s->running;
                s->changed.notify_all();
                // Waiting gives up the lock, which lets the next worker count itself and the
                // destructor set the flag. The predicate guards against spurious wake-ups.
                s->changed.wait(l, [&] { return s->released; });
            });
        std::unique_lock<std::mutex> l(state_->lock);
        state_->changed.wait(l, [&] { return state_->running == workers; });
    }
    // Releases the workers without waiting for them to finish.
    ~held_pool() {
        std::lock_guard<std::mutex> g(state_->lock);
        state_->released = true;
        state_->changed.notify_all();
    }

  private:
    static constexpr tarq::log_ctx held_log{"held_pool"};
    struct shared {
        std::mutex lock;
        std::condition_variable changed;
        int running = 0;
        bool released = false;
    };
    // Shared with the posted tasks, which may still be waking up after this object is gone.
    std::shared_ptr<shared> state_ = std::make_shared<shared>();
};

// "desktop.view.id_<n>" of the one view node that is still as created.
std::string created_view(host::host_session& s) {
    // The key "desktop.view.id_2.state" with the value "created" gives "desktop.view.id_2". Views
    // that are running or deleted are passed over.
    const std::string prefix = "desktop.view.id_", suffix = ".state";
    for (const auto& [key, value] : s.tree().values()) {
        std::string text;
        if (key.rfind(prefix, 0) == 0 && key.size() > suffix.size() &&
            key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0 &&
            value.get_string(text) && text == "created")
            return key.substr(0, key.size() - suffix.size());
    }
    // No such view; the caller checks for the empty string.
    return {};
}

// A stream announced after B's connection closed: its runner is refused and
// stopped. The host may end the session once the call returns, before the
// decoder's stop has run, so the host holds nothing of the runner by then.
TEST(ViewRunner, AnnouncedAfterCloseLeavesNothing) {
    viewing_pair p;
    p.b->close_socket();
    // Both counts are taken after the close and before the announcement, so the comparison at the
    // end covers just the refused runner.
    const uint32_t sinks = desktop::recorded_sink_count.load();
    const uint32_t transports = desktop::transport_count.load();
    std::string node;
    {
        // Keeps the codec pool busy for the whole block, so the checks inside see the state as
        // handle_cmds left it, before any task posted to that pool can run.
        held_pool held(vask::codec_thread_pool());
        netbuf args = netbuf::from_string(desktop_test::pint(0) + desktop_test::pint(1));
        p.sb->handle_cmds("display_desktop", args);
        // The node still reads "created" because the stop that will mark it "deleted" is waiting
        // for a worker.
        node = created_view(*p.b.get());
        ASSERT_FALSE(node.empty());
        for (const char* action : {"stop", "quality", "request_control", "type_clipboard"})
            EXPECT_FALSE(p.b->tree().has_state_callback(action, node)) << action;
        // Subscriptions count too: a notification arriving now would reach a runner whose session
        // may already be gone.
        EXPECT_EQ(p.b->tree().notify_count(node + ".window"), 0u);
        EXPECT_EQ(p.host.tree().notify_count("debug.options."), 0u);
    }
    // The end of the block freed the workers, so the pending stop can run and mark the node.
    EXPECT_TRUE(eventually([&] { return p.b->tree().get_text(node + ".state") == "deleted"; },
                           tarq_test::hang_wait));
    // Tested as "not 1" because a runner that was refused may never have written the key.
    EXPECT_NE(p.b->tree().get_text("desktop.active_view"), "1");
    EXPECT_EQ(desktop::recorded_sink_count.load(), sinks);
    EXPECT_EQ(desktop::transport_count.load(), transports);
}

} // namespace
