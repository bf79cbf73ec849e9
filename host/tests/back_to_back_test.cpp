// Two stand-in hosts, each with its own copy of libscreenrelay.so, connected
// back to back in this process: registration, the initial commands in each
// channel mode, the start delay on a manual clock, and the counters.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "foundation/json/zarnjson.h"
#include "foundation/testing/eventually.h"
#include "host/host_session.h"
#include "host/stand_in_host.h"

namespace {

// The plug-in starts once per process; each host loads a copy of its own.
std::string fresh_plugin() {
    static int n = 0;
    const std::string path =
        "/tmp/screenrelay_b2b_" + std::to_string(getpid()) + "_" + std::to_string(++n) + ".so";
    std::ifstream src(SCREENRELAY_SO, std::ios::binary);
    std::ofstream dst(path, std::ios::binary);
    dst << src.rdbuf();
    return path;
}

plugin_abi::session_factory_fn load_desktop(host::stand_in_host& h) {
    const std::string path = fresh_plugin();
    std::string error;
    EXPECT_EQ(h.load(path, &error), 0) << error;
    unlink(path.c_str());
    const auto types = h.session_types();
    return types.size() == 1 && types[0].name == "desktop" ? types[0].factory : nullptr;
}

using tarq_test::eventually;

int count_lines(const host::stand_in_host& h, const std::string& line) {
    const auto lines = h.log_lines();
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

TEST(PluginInit, RegistrationsAndSchema) {
    host::stand_in_host h;
    ASSERT_TRUE(load_desktop(h));
    const auto counters = h.counters();
    for (const char* name :
         {"restart_enabled_changed_count", "desktop_socket_count", "desktop_socket_options_count",
          "desktop_session_count", "desktop_actions_count", "desktop_vask_trans_count",
          "desktop_vask_sink_count", "vask_input_proxy_obj_count", "vask_native_obj_count"}) {
        ASSERT_EQ(counters.count(name), 1u) << name;
        EXPECT_EQ(counters.at(name), std::string(name) == "desktop_actions_count" ? 1u : 0u)
            << name;
    }
    EXPECT_EQ(counters.size(), 9u);
    EXPECT_EQ(h.tree().state_callback_node("monitors"), "desktop");

    // No "values" before: only the codec's presets other than the two offered already.
    zarnjson::element values;
    ASSERT_TRUE(h.tree().get("settings.schema.desktop.view_quality.values", values));
    ASSERT_TRUE(values.array_items());
    EXPECT_FALSE(values.array_items()->empty());
    for (const auto& item : *values.array_items()) {
        std::string id, text;
        ASSERT_TRUE(item.find("id") && item.find("id")->get_string(id));
        ASSERT_TRUE(item.find("text") && item.find("text")->get_string(text));
        EXPECT_NE(id, "high_speed");
        EXPECT_NE(id, "best_quality");
    }
}

class TwoHosts : public testing::TestWithParam<int32_t> {};

TEST_P(TwoHosts, InitialCommandsAndStartDelay) {
    host::host_options manual;
    manual.manual_clock = true;
    host::stand_in_host ha(manual), hb(manual);
    const auto fa = load_desktop(ha), fb = load_desktop(hb);
    ASSERT_TRUE(fa && fb);
    host::session_options oa, ob;
    oa.side = 1;
    oa.operator_side = true;
    oa.peer_version = ob.peer_version = GetParam();
    oa.keep_outbox = false;
    {
        auto a = host::host_session::create(fa, oa);
        auto b = host::host_session::create(fb, ob);
        ASSERT_TRUE(a && b);
        host::link_back_to_back(*a.get(), *b.get());
        ASSERT_TRUE(a->open_socket() && b->open_socket());
        a->connect();
        b->connect();
        // Each side's last initial command reaches the other one's socket.
        EXPECT_TRUE(eventually([&] { return count_lines(hb, "handle_cmds: cmd ready") == 1; }));
        EXPECT_TRUE(eventually([&] { return count_lines(ha, "handle_cmds: cmd ready") == 1; }));
        EXPECT_EQ(count_lines(ha, "desktop: remote ver: " + std::to_string(GetParam())), 1);

        // The peer's "ready" runs the connected-and-running step before the
        // 200 ms of the host's clock are over; the start delay then finds it done.
        EXPECT_TRUE(
            eventually([&] { return count_lines(ha, "desktop: connected_and_running") == 1; }));
        EXPECT_TRUE(
            eventually([&] { return count_lines(hb, "desktop: connected_and_running") == 1; }));
        EXPECT_TRUE(eventually([&] { return a->tree().get_text("desktop.ready") == "1"; }));
        ha.advance_clock(200);
        hb.advance_clock(200);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(count_lines(ha, "desktop: connected_and_running"), 1);
        EXPECT_EQ(count_lines(hb, "desktop: connected_and_running"), 1);

        // A host that keeps no buffers still counts them.
        EXPECT_TRUE(a->outbox().empty());
        EXPECT_GT(a->sent_buffers(), 0u);
        EXPECT_EQ(b->sent_buffers(), b->outbox().size());
        a->shut_down();
        b->shut_down();
    }
    // Queued timer tasks hold their sockets until they run and find them closed.
    ha.advance_clock(10000);
    hb.advance_clock(10000);
    for (auto* h : {&ha, &hb}) {
        EXPECT_TRUE(eventually([&] {
            const auto c = h->counters();
            return c.at("desktop_socket_count") == 0 && c.at("desktop_session_count") == 0 &&
                   c.at("desktop_socket_options_count") == 0 &&
                   c.at("desktop_vask_trans_count") == 0;
        }));
    }
}

INSTANTIATE_TEST_SUITE_P(PeerVersions, TwoHosts, testing::Values(0, 5, 10));

} // namespace
