// Monitors, desktop bounds and the resolution answers against xdpyinfo on
// Xvfb servers of several layouts.
#include <gtest/gtest.h>

#include "linux/desktop_conf.h"
#include "linux/get_monitors.h"
#include "linux/linux_resolution_manager.h"

#include <regex>
#include <sstream>

#include "foundation/base/exception.h"
#include "foundation/json/zarnjson.h"
#include "linux/testing/x_test_util.h"

namespace {

using vask::Rect;

// One expected monitor, kept in desktop coordinates, where y may be negative. The name is the
// decimal head or screen number, so the test can also parse it and compare it with the monitor's
// screen field.
struct oracle_monitor {
    std::string name;
    Rect rect;
};

// The heads xdpyinfo reports for XINERAMA; without them the X screens,
// bottom-aligned with screen 0.
std::vector<oracle_monitor> xdpyinfo_monitors(const vask_linux_test::xvfb_server& server) {
    // A failed run becomes empty text, which matches neither pattern. The list then stays empty,
    // and the count check in the test stops before anything uses it.
    const std::string text = server.output({"xdpyinfo", "-ext", "XINERAMA"}).value_or("");
    std::vector<oracle_monitor> out;
    const std::regex head(R"(head #(\d+): (\d+)x(\d+) @ (-?\d+),(-?\d+))");
    // The report puts the size before the position while Rect takes x, y, w, h, so groups 4 and 5
    // come first: "head #1: 640x480 @ 800,0" becomes name "1" with {800, 0, 640, 480}.
    for (std::sregex_iterator it(text.begin(), text.end(), head), end; it != end; ++it)
        out.push_back(
            {(*it)[1],
             {std::stoi((*it)[4]), std::stoi((*it)[5]), std::stoi((*it)[2]), std::stoi((*it)[3])}});
    if (!out.empty()) return out;
    const std::regex dimensions(R"(dimensions:\s+(\d+)x(\d+) pixels)");
    for (std::sregex_iterator it(text.begin(), text.end(), dimensions), end; it != end; ++it)
        out.push_back(
            {std::to_string(out.size()), {0, 0, std::stoi((*it)[1]), std::stoi((*it)[2])}});
    // Screen 0 gets y 0 and so keeps its place as the reference. With heights 480 and 600, screen
    // 1 gets 480 - 600 = -120, which puts both bottom edges at 480.
    for (oracle_monitor& m : out)
        m.rect.y = out.front().rect.h - m.rect.h;
    return out;
}

// Smallest rectangle around all monitors. The list must not be empty, since the start values would
// otherwise go straight into the result.
Rect union_of(const std::vector<oracle_monitor>& monitors) {
    int64_t x0 = INT32_MAX, y0 = INT32_MAX, x1 = INT32_MIN, y1 = INT32_MIN;
    for (const oracle_monitor& m : monitors) {
        x0 = std::min<int64_t>(x0, m.rect.x);
        y0 = std::min<int64_t>(y0, m.rect.y);
        // Widened before the addition, so that a right edge beyond the 32-bit range cannot
        // overflow.
        x1 = std::max<int64_t>(x1, int64_t{m.rect.x} + m.rect.w);
        y1 = std::max<int64_t>(y1, int64_t{m.rect.y} + m.rect.h);
    }
    // For 640x480 at 0,0 and 800x600 at 0,-120 the edges are 0, -120, 800 and 480, giving 0,-120
    // 800x600.
    return {int32_t(x0), int32_t(y0), int32_t(x1 - x0), int32_t(y1 - y0)};
}

std::string text_of(const Rect& r) {
    std::ostringstream s;
    s << r.x << "," << r.y << " " << r.w << "x" << r.h;
    return s.str();
}

// The monitor count is written by hand, so xdpyinfo output that no longer parses fails the test
// instead of matching an empty list.
struct layout_case {
    const char* name;
    std::vector<std::string> args;
    std::size_t monitors;
};

class monitors_test : public ::testing::TestWithParam<layout_case> {};

TEST_P(monitors_test, AgreeWithXdpyinfo) {
    // The server must be up before its display name is used. Locals are destroyed in reverse
    // order, so conf goes before the server it is connected to.
    vask_linux_test::xvfb_server server(GetParam().args);
    ASSERT_TRUE(server.started());
    vask_linux_test::display_env env(server.display());
    const std::vector<oracle_monitor> expected = xdpyinfo_monitors(server);
    ASSERT_EQ(expected.size(), GetParam().monitors);

    vask_linux::desktop_conf conf;
    ASSERT_NE(conf.display, nullptr);
    // Construction opens the display but measures nothing; the bounds hold this placeholder until
    // refresh().
    EXPECT_EQ(text_of(conf.bounds), "0,0 -1x-1");
    conf.refresh();
    ASSERT_EQ(conf.monitors.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(conf.monitors[i].name, expected[i].name);
        EXPECT_EQ(conf.monitors[i].screen, std::stoi(expected[i].name));
        EXPECT_EQ(text_of(conf.monitors[i].rect), text_of(expected[i].rect));
        EXPECT_EQ(conf.monitors[i].scale, 1.0f);
    }
    const Rect bounds = union_of(expected);
    EXPECT_EQ(text_of(conf.bounds), text_of(bounds));

    // Refreshing again gives the same list, not a longer one.
    const std::vector<vask_linux::monitor_info> first = conf.monitors;
    conf.refresh();
    EXPECT_TRUE(vask_linux::same_monitors(first, conf.monitors));

    // The stale entry shows that get_monitors replaces the contents of the list instead of
    // appending to it.
    std::vector<vask_linux::monitor_entry> listed{{"stale", {}}};
    vask_linux::get_monitors(listed);
    ASSERT_EQ(listed.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(listed[i].name, expected[i].name);
        const Rect r = expected[i].rect;
        // These positions count from the top left corner of the bounds. In the x_screens layout,
        // screen 0 moves from y 0 to 120 and screen 1 from -120 to 0.
        EXPECT_EQ(text_of(listed[i].rect), text_of({r.x - bounds.x, r.y - bounds.y, r.w, r.h}));
    }

    vask::resolution::i_resolution_manager* manager = vask::resolution::get_manager();
    ASSERT_EQ(manager, vask::resolution::get_manager());
    const zarnjson::element local = manager->query_local();
    ASSERT_NE(local.array_items(), nullptr);
    ASSERT_EQ(local.array_items()->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const zarnjson::element& m = (*local.array_items())[i];
        int64_t w = 0, h = 0;
        EXPECT_EQ(m.get_string_at("name", ""), expected[i].name);
        ASSERT_TRUE(m.find("w") && m.find("w")->get_number(w) && m.find("h") &&
                    m.find("h")->get_number(h));
        EXPECT_EQ(w, expected[i].rect.w);
        EXPECT_EQ(h, expected[i].rect.h);
    }
    // The last monitor differs in width from the first in both two-monitor layouts, so an answer
    // for the wrong one would show.
    const zarnjson::element current = manager->query_current(expected.back().name);
    int64_t w = 0, s = 0;
    ASSERT_TRUE(current.find("w") && current.find("w")->get_number(w) &&
                current.find("s")->get_number(s));
    EXPECT_EQ(w, expected.back().rect.w);
    // The same monitor has scale 1.0 in desktop_conf.
    EXPECT_EQ(s, 100);
    // No layout here has a monitor "7"; an unknown name gives a null element, not an exception.
    EXPECT_EQ(manager->query_current("7").kind(), zarnjson::kind_null);
}

INSTANTIATE_TEST_SUITE_P(
    layouts, monitors_test,
    ::testing::Values(
        layout_case{"one_screen", {"-screen", "0", "1024x768x24"}, 1},
        layout_case{"xinerama_two_heads",
                    {"+xinerama", "-screen", "0", "800x600x24", "-screen", "1", "640x480x24"},
                    2},
        // Without Xinerama; screen 1 is taller, so the desktop starts above y 0.
        layout_case{"x_screens", {"-screen", "0", "640x480x24", "-screen", "1", "800x600x24"}, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// The calls sit in try blocks because the message is checked as well as the type. ADD_FAILURE is
// reached only when a call returns normally.
TEST(resolution_manager_test, RefusesWhatLinuxCannotDo) {
    vask::resolution::i_resolution_manager* manager = vask::resolution::get_manager();
    try {
        manager->query_resolutions();
        ADD_FAILURE() << "query_resolutions answered";
    } catch (const tarq::exception& e) {
        EXPECT_NE(std::string(e.what()).find("call not supported on linux"), std::string::npos)
            << e.what();
    }
    try {
        manager->change_resolution(zarnjson::element(), zarnjson::element(), false);
        ADD_FAILURE() << "change_resolution answered";
    } catch (const tarq::exception& e) {
        EXPECT_NE(std::string(e.what()).find("not supported on this platform"), std::string::npos)
            << e.what();
    }
}

// Without a display query_local throws, whereas desktop_conf and get_monitors report it through a
// null display and empty lists.
TEST(resolution_manager_test, NoDisplay) {
    vask_linux_test::display_env env(":9999");
    EXPECT_THROW(vask::resolution::get_manager()->query_local(), tarq::exception);
    vask_linux::desktop_conf conf;
    EXPECT_EQ(conf.display, nullptr);
    conf.refresh();
    EXPECT_TRUE(conf.monitors.empty());
    std::vector<vask_linux::monitor_entry> listed;
    vask_linux::get_monitors(listed);
    EXPECT_TRUE(listed.empty());
}

} // namespace
