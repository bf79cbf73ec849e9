// The host's actions on a desktop connection, called on B's "desktop" node:
// the commands that reach A, the splitting of administrative credentials,
// and the resolution actions with their statistic.
#include <gtest/gtest.h>

#include <mutex>

#include "codec/common/resolution.h"
#include "desktop_plugin/session/socket_session.h"
#include "desktop_plugin/tests/view_fixture.h"
#include "flags/metrics/manager_implementation.h"
#include "flags/metrics/stats.h"
#include "foundation/flag/testing/scoped_flag.h"
#include "foundation/io/packet.h"
#include "foundation/json/zarnjson.h"
#include "foundation/testing/log_capture.h"
#include "linux/testing/xvfb_server.h"

namespace {

using desktop_test::eventually;
using desktop_test::pbool;
using desktop_test::pstring;
using desktop_test::recording_commands;
using desktop_test::viewing_pair;
using zarnjson::element;

const char* const resolution_v4 = "2022-10-24 PELMORA-6145 change remote resolution v4";
const char* const azuread = "2021-04-19 PELMORA-5745 read azuread usernames";
const char* const streaming_reply =
    "2024-09-12 PELMORA-6804 show msg on both sides when operator requests streaming";

// An empty text yields a default element and skips the parser, which is how the tables below write
// a call without a payload.
element json(const std::string& text) {
    element e;
    if (!text.empty()) e.parse(text);
    return e;
}

// B's actions; A records what reaches it.
struct actions {
    // The pair is built first because the constructor hangs at_a on its socket sa. What the tests
    // call on b is then read back from at_a.
    viewing_pair p;
    tarq::refc_obj<recording_commands> at_a = tarq::make_refc<recording_commands>();

    explicit actions(const viewing_pair::setup& how = {}) : p(how) {
        p.sa->set_command_handler(at_a);
    }
    // The reply as JSON text, or "error: " and the error text.
    std::string call(const std::string& name, const element& payload) {
        element out;
        std::string error;
        // A failed call is folded into the reply text, so a table can hold results and errors in
        // one string column, as the resolution cases do.
        if (!p.b->tree().call_state_callback(name, payload, out, error)) return "error: " + error;
        return out.to_string();
    }
    // The last command named so at A, once it arrived.
    std::string last_args(const std::string& name) {
        // The marker cannot be an empty string, since commands such as restart_init arrive with no
        // arguments at all. The wait ends at the first look that finds the name, so an earlier
        // command of the same name satisfies it at once. Where a name repeats, tests compare the
        // count of seen commands instead.
        std::string args = "<none>";
        eventually([&] {
            for (const auto& c : at_a->seen())
                if (c.name == name) args = c.args;
            return args != "<none>";
        });
        return args;
    }
};

TEST(HostActions, EachSendsItsCommand) {
    struct action_case {
        const char* name;
        const char* payload; // JSON, "" for none
        const char* command; // what reaches A
        std::string args;    // its arguments in push order
    };
    // The rows fix how loosely payloads are read. Only the text "true" sets force, so "yes" gives
    // false, and an empty type falls back to "normal". The black screen goes on for exactly
    // "enable", with case counting. The timeout is taken from a JSON number only: 25 is used, but
    // the string "30" leaves the default of 10. The timeout travels inside the command name, with
    // no arguments.
    const action_case cases[] = {
        {"restart_enable", "", "restart_init", ""},
        {"restart_stop", "", "restart_stop", ""},
        {"req_reboot", "", "req_reboot", pbool(false) + pstring("normal")},
        {"req_reboot", R"({"force":"true","type":"safe"})", "req_reboot",
         pbool(true) + pstring("safe")},
        {"req_reboot", R"({"force":"yes","type":""})", "req_reboot",
         pbool(false) + pstring("normal")},
        {"req_black_screen", R"("enable")", "req_black_screen", pbool(true)},
        {"req_black_screen", R"("Enable")", "req_black_screen", pbool(false)},
        {"req_black_screen", "7", "req_black_screen", pbool(false)},
        {"set_whiteboard_timeout", "", "WhiteboardTimeout=10", ""},
        {"set_whiteboard_timeout", "25", "WhiteboardTimeout=25", ""},
        {"set_whiteboard_timeout", R"("30")", "WhiteboardTimeout=10", ""},
    };
    actions t;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.payload);
        // Command names repeat between rows, so the arrival is recognised by the count growing by
        // one and not by the name.
        const std::size_t before = t.at_a->seen().size();
        EXPECT_EQ(t.call(c.name, json(c.payload)), "null");
        ASSERT_TRUE(eventually([&] { return t.at_a->seen().size() == before + 1; }));
        const auto seen = t.at_a->seen().back();
        EXPECT_EQ(seen.name, c.command);
        EXPECT_EQ(seen.args, c.args);
    }
}

// What B's host receives for each action, byte for byte, by the peer's
// plug-in version: through the host ("fwd_cmd ", the packet, the plug-in's
// name) below 10, on the connection's command channel ("c") from 10 on.
TEST(HostActions, BytesForPeersOfEachVersion) {
    using desktop_test::pstr;
    struct bytes_case {
        const char* name;
        const char* payload;
        std::string packet; // the command packet, its name last
    };
    // The command's name closes the packet, so arguments stand before it: the black screen row is
    // the byte "T" for true and then the name.
    const bytes_case cases[] = {
        {"restart_enable", "", pstr("restart_init")},
        {"restart_stop", "", pstr("restart_stop")},
        {"set_whiteboard_timeout", "25", pstr("WhiteboardTimeout=25")},
        {"req_black_screen", R"("enable")", "T" + pstr("req_black_screen")},
        {"restart_streaming_view", "", pstr("restart_streaming_view")},
    };
    host::stand_in_host stand_in;
    plugin::set_host(&stand_in);
    // 0 and 5 lie below the switch of transport and 10 is the first version past it. The version
    // is a session option, so each one gets a session of its own.
    for (const int32_t version : {0, 5, 10}) {
        host::session_options o;
        o.peer_version = version;
        auto b = host::host_session::create(desktop_session::create, o);
        desktop_socket* sb = desktop_test::as_desktop(b->open_socket());
        ASSERT_NE(sb, nullptr);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(version) + " " + c.name);
            // This row has no action to call. Its name only selects the branch that reaches the
            // same command through the socket.
            if (std::string(c.name) == "restart_streaming_view") {
                // The restart of a shared stream announces itself so.
                sb->add_stream(3, tarq::make_refc<desktop_test::recording_sink>(), true);
                sb->signal_restart_view();
            } else {
                element out;
                std::string error;
                ASSERT_TRUE(b->tree().call_state_callback(c.name, json(c.payload), out, error))
                    << error;
            }
            // Only the newest message is compared, so anything the session or the added stream
            // sent earlier does not disturb the check.
            const auto sent = b->outbox().back();
            if (version < 10) {
                EXPECT_EQ(sent.first, host::delivery::forwarded);
                // The prefix is raw text with its trailing space, while the command and the
                // plug-in's name after it are packed by pstr. The same packet serves both
                // transports, and only what surrounds it differs.
                EXPECT_EQ(sent.second, "fwd_cmd " + c.packet + pstr("desktop"));
            } else {
                EXPECT_EQ(sent.first, host::delivery::socket_data);
                EXPECT_EQ(sent.second, c.packet + pstr("c"));
            }
        }
        b->shut_down();
    }
    plugin::set_host(nullptr);
}

TEST(HostActions, AdminEnableSplitsTheUserName) {
    struct login_case {
        const char* username;
        const char* domain;
        bool azuread;
        const char* user; // as sent
        const char* sent_domain;
    };
    // Leading backslashes go first, so three of them before bob leave just bob. With no domain
    // given, the name is split: at the "@" by default, at the backslash when the flag is on. So
    // corp\bob@tenant becomes corp\bob in tenant, or bob@tenant in corp. A separator with nothing
    // behind it does not split, and "bob@" stays whole. A given domain is sent as it is and stops
    // the split. Without any domain, "." is sent.
    const login_case cases[] = {
        {"\\\\\\bob", "", false, "bob", "."},
        {"corp\\bob", "", false, "bob", "corp"},
        {"bob@corp.example", "", false, "bob", "corp.example"},
        {"corp\\bob@tenant", "", false, "corp\\bob", "tenant"},
        {"corp\\bob@tenant", "", true, "bob@tenant", "corp"},
        {"bob@corp.example", "", true, "bob", "corp.example"},
        {"bob", "", false, "bob", "."},
        {"bob@", "", false, "bob@", "."},
        {"\\corp\\", "", false, "corp\\", "."},
        {"\\\\corp\\bob", "given", false, "corp\\bob", "given"},
        {"", "", false, "", "."},
    };
    actions t;
    tarq_test::log_capture logs;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.username) + (c.azuread ? " (azuread)" : ""));
        // The flag is set anew for each row and goes back at the end of the pass, so the rows do
        // not depend on their order.
        flag::testing::scoped_flag f(azuread, c.azuread);
        element payload;
        auto& m = payload.make_object();
        m["username"].make_string() = c.username;
        m["domain"].make_string() = c.domain;
        m["password"].make_string() = "s3cr3t-pw";
        const std::size_t before = t.at_a->seen().size();
        EXPECT_EQ(t.call("admin_enable", payload), "null");
        ASSERT_TRUE(eventually([&] { return t.at_a->seen().size() == before + 1; }));
        // The argument list repeats the command's name, then carries an empty string, the remote
        // dialog's boolean, the password, the domain and last the user. Here the boolean is false
        // because the credentials come from the payload.
        EXPECT_EQ(t.at_a->seen().back().args, pstring("admin_pwd") + pstring("") + pbool(false) +
                                                  pstring("s3cr3t-pw") + pstring(c.sent_domain) +
                                                  pstring(c.user));
    }
}

TEST(HostActions, AdminEnableWithTheRemoteDialogSendsNoCredentials) {
    // The boolean is true and password, domain and user are all empty. The full comparison
    // therefore proves that neither the typed name nor the password left B.
    const std::string empty_login =
        pstring("admin_pwd") + pstring("") + pbool(true) + pstring("") + pstring("") + pstring("");
    actions t;
    const element asked = json(R"({"username":"bob","password":"pw","remote_dialog":"true"})");
    EXPECT_EQ(t.call("admin_enable", asked), "null");
    EXPECT_EQ(t.last_args("admin_pwd"), empty_login);
    // A peer that runs as administrator asks itself, whatever the operator typed.
    t.p.sb->session().caps().is_admin = 1;
    const element typed = json(R"({"username":"corp\\bob","password":"pw"})");
    // An admin_pwd has already arrived, so last_args would return that old one. Waiting for the
    // count to grow makes sure the second command is the one compared.
    const std::size_t before = t.at_a->seen().size();
    EXPECT_EQ(t.call("admin_enable", typed), "null");
    ASSERT_TRUE(eventually([&] { return t.at_a->seen().size() == before + 1; }));
    EXPECT_EQ(t.at_a->seen().back().args, empty_login);
}

TEST(HostActions, ViewRequestStoresTheQualityAndWaitsForNothingMore) {
    actions t;
    tarq_test::log_capture logs;
    element shown;
    std::mutex lock;
    // The handler answers at once and keeps the message for the test. Its copy is guarded because
    // it may run on another thread than the test's.
    t.p.b->tree().on_request("message.async", [&](const element& v, host::pending_reply r) {
        std::lock_guard<std::mutex> g(lock);
        shown = v;
        r.value({});
    });
    // A refused request still replies "null". The refusal shows only in the log and in the message
    // to the operator, both checked next.
    t.p.b->tree().set_text("desktop.view", "false");
    EXPECT_EQ(t.call("request", json(R"({"control":"true"})")), "null");
    EXPECT_TRUE(logs.has("desktop plugin features: viewing is disabled"));
    {
        std::lock_guard<std::mutex> g(lock);
        EXPECT_EQ(shown.get_string_at("text", ""),
                  "[]You are not allowed to view remote desktop. Please contact your system "
                  "administrator.");
    }
    t.p.b->tree().set_text("desktop.view", "true");
    // Best quality wins when both qualities are asked for. The control option chooses between the
    // two commands: show_desktop_control with it, show_desktop without.
    EXPECT_EQ(
        t.call("request", json(R"({"best_quality":"true","high_speed":"true","control":"true"})")),
        "null");
    EXPECT_EQ(t.last_args("show_desktop_control"), "");
    EXPECT_EQ(t.p.b->tree().get_text("desktop.view_quality"), "best_quality");
    EXPECT_EQ(t.call("request", json(R"({"high_speed":"true"})")), "null");
    EXPECT_EQ(t.last_args("show_desktop"), "");
    EXPECT_EQ(t.p.b->tree().get_text("desktop.view_quality"), "high_speed");
    // The first, refused request asked for control. Had it been sent, show_desktop_control would
    // count 2 here.
    for (const char* name : {"show_desktop", "show_desktop_control"}) {
        std::size_t n = 0;
        for (const auto& c : t.at_a->seen())
            n += c.name == name;
        EXPECT_EQ(n, 1u) << name << ": a refused request sends nothing";
    }
}

TEST(HostActions, RefusedStreamRepliesZeroWithItsFlag) {
    actions t;
    t.p.b->tree().set_text("desktop.stream", "false");
    // The reply to a refused stream is the number 0 with the flag on and null with it off, so a
    // caller can tell the refusal apart only with the flag.
    for (bool on : {false, true}) {
        flag::testing::scoped_flag f(streaming_reply, on);
        EXPECT_EQ(t.call("stream", json("{}")), on ? "0" : "null");
    }
}

// A start on a connection with an identifier tells the holders of its stream
// callback; the socket itself is one of them and finds the stream running.
TEST(HostActions, StreamStartInvokesTheNamedCallback) {
    actions t;
    tarq_test::log_capture logs;
    const std::string name = "share.desktop.stream";
    // The callback has to be registered before the start, or the invocation looked for below could
    // not take place.
    ASSERT_TRUE(t.p.host.has_callback(name));
    element out;
    std::string error;
    // The start goes to A's tree directly, because the call helper speaks for B.
    ASSERT_TRUE(t.p.a->tree().call_state_callback(
        "stream", json(R"({"best_quality":"true","control":"true"})"), out, error))
        << error;
    // Invocations of other callbacks are left out. Comparing the whole vector then proves that the
    // named one was invoked once and no more.
    std::vector<std::string> payloads;
    for (const auto& [n, payload] : t.p.host.invocations())
        if (n == name) payloads.push_back(payload);
    // Per option in key order its key and value, the count, then "stream".
    const std::string expected = pstring("best_quality") + pstring("true") + pstring("control") +
                                 pstring("true") + std::string("\x02\x01", 2) + pstring("stream");
    EXPECT_EQ(payloads, std::vector<std::string>{expected});
    EXPECT_TRUE(logs.has("desktop: already streaming"));
    // B views the new stream; the pair's end waits only for views that came up.
    EXPECT_TRUE(eventually([&] { return t.p.b->tree().get_text("desktop.active_view") == "1"; }));
}

// ---- resolutions --------------------------------------------------------------------------

// A real store before any socket's first statistic (the fallback keeps nothing).
struct statistics_store : ::testing::Environment {
    void SetUp() override {
        // Static, because the manager is used through the pointer long after SetUp has returned.
        static tarq::metric::manager_implementation manager;
        tarq::metric::set_manager(&manager);
    }
};
// Registered during static initialisation, before the tests run. The test framework takes
// ownership of the environment, so nothing here deletes it.
const auto* const store = ::testing::AddGlobalTestEnvironment(new statistics_store);

// The counts of "optimize.resolution" by value.
class resolution_counts {
  public:
    // The statistic is shared by the whole process and keeps counting across tests, so the
    // constructor takes a snapshot and added() reports differences from it. With 3 events of value
    // 4 before and 4 now, the result is {4: 1}.
    resolution_counts() {
        stat_ = tarq::metric::define_enum(tarq::metric::get_manager(), "optimize.resolution", 7);
        start_ = now();
    }
    // Value -> events since construction, for the values that moved.
    std::map<uint32_t, uint32_t> added() const {
        std::map<uint32_t, uint32_t> out;
        const auto current = now();
        for (uint32_t v = 1; v <= 7; ++v)
            if (current.at(v) != start_.at(v)) out[v] = current.at(v) - start_.at(v);
        return out;
    }

  private:
    std::map<uint32_t, uint32_t> now() const {
        std::map<uint32_t, uint32_t> counts;
        // Each value starts at 0, so every key from 1 to 7 exists and the at() calls in added()
        // cannot throw.
        for (uint32_t v = 1; v <= 7; ++v) {
            uint32_t low = 0, high = 0, count = 0;
            counts[v] = 0;
            // Walks the buckets until the index runs past the last one. A bucket holds its low
            // bound but not its high one: value 3 belongs to the bucket from 3 to 4 and not to
            // that from 2 to 3.
            for (uint64_t i = 0; stat_->bucket(i, &low, &high, &count); ++i)
                if (low <= v && v < high) counts[v] += count;
        }
        return counts;
    }
    tarq::metric::stats_ifc* stat_ = nullptr;
    std::map<uint32_t, uint32_t> start_;
};

TEST(HostActions, ResolutionActions) {
    struct resolution_case {
        const char* name;
        std::string payload;
        std::string reply;
        std::map<uint32_t, uint32_t> counted;
    };
    const std::string remote_list =
        R"("remote_monitor":{"name":"HDMI-1","values":[{"w":2560,"h":1440},{"w":1280,"h":720}]})";
    // For a 1920x1080 local monitor the optimal_dpi method picks 1280x720 over 2560x1440 and
    // counts value 2. A missing remote list or an incomplete local size gives an empty string and
    // counts nothing. A checked query counts 1. A checked change counts 3 only for the number 1.
    // The answers 0 and "1", and an error, all count 4, though the reply itself is passed through
    // unchanged.
    const resolution_case cases[] = {
        {"calculate_optimal_resolution",
         R"({"method":"optimal_dpi","local_monitor":{"w":1920,"h":1080},)" + remote_list + "}",
         R"({"height":720,"name":"HDMI-1","width":1280})",
         {{2, 1}}},
        {"calculate_optimal_resolution", "{}", R"("")", {}},
        {"calculate_optimal_resolution", R"({"local_monitor":{"w":1920}})", R"("")", {}},
        {"change_resolution", R"({"name":"HDMI-1","w":800,"h":600})", "0", {}},
        {"query_resolutions", "", "error: call not supported on linux", {}},
        {"query_resolutions.check", R"({"q":1})", R"({"asked":{"q":1}})", {{1, 1}}},
        {"change_resolution.check", R"({"answer":1})", "1", {{3, 1}}},
        {"change_resolution.check", R"({"answer":0})", "0", {{4, 1}}},
        {"change_resolution.check", R"({"answer":"1"})", R"("1")", {{4, 1}}},
        {"change_resolution.check", R"({"fail":1})", "error: no remote", {{4, 1}}},
    };
    flag::testing::scoped_flag f(resolution_v4, true);
    actions t;
    auto& tree = t.p.b->tree();
    // These two handlers take the place of the remote side, so the .check actions get answers that
    // the row's payload dictates. This one returns the payload it was given, which proves that it
    // was forwarded whole.
    tree.on_request("desktop.query_resolutions.remote",
                    [](const element& v, host::pending_reply r) {
                        element out;
                        out.make_object()["asked"] = v;
                        r.value(out);
                    });
    tree.on_request("desktop.change_resolution.remote",
                    [](const element& v, host::pending_reply r) {
                        // A row holds either "fail" or "answer". The answer is dereferenced
                        // without a test, so a new row for this action needs one of the two.
                        if (v.find("fail")) return r.error("no remote");
                        r.value(*v.find("answer"));
                    });
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.payload);
        // Built before the call, so that its snapshot excludes the events of earlier rows.
        resolution_counts counts;
        EXPECT_EQ(t.call(c.name, json(c.payload)), c.reply);
        // The count may lag behind the reply, hence the wait. The comparison after it repeats the
        // check so that a failure prints both maps.
        EXPECT_TRUE(eventually([&] { return counts.added() == c.counted; }));
        EXPECT_EQ(counts.added(), c.counted);
    }
    // Linux changes no resolution: nothing is saved for a restore.
    element saved;
    EXPECT_FALSE(tree.get("desktop.local.resolutions", saved));
    // The local list is the X server's screens, or the failure to reach one.
    {
        // The screen's width and height come back in the reply, the colour depth does not. The
        // name "0" is that of the server's single screen.
        const vask_linux_test::xvfb_server server("1280x800x24");
        ASSERT_TRUE(server.started());
        const vask_linux_test::display_env on(server.display());
        EXPECT_EQ(t.call("query_resolutions.local", element()),
                  R"([{"h":800,"name":"0","w":1280}])");
    }
    // DISPLAY is then removed altogether, so XOpenDisplay has no server to turn to and the action
    // reports its failure.
    const vask_linux_test::display_env nowhere("");
    ::unsetenv("DISPLAY");
    EXPECT_EQ(t.call("query_resolutions.local", element()), "error: XOpenDisplay failed");
}

} // namespace
