// Notices, remote messages, the clipboard switch, the whiteboard file and the
// shortcut reader of a desktop socket, seen from its stand-in host session.
#include <gtest/gtest.h>

#include "desktop_plugin/plugin/statistics.h"
#include "desktop_plugin/session/socket_notices.h"
#include "desktop_plugin/session/socket_session.h"
#include "desktop_plugin/tests/session_fixture.h"
#include "flags/metrics/manager_implementation.h"
#include "flags/metrics/stats.h"
#include "foundation/abi/plugin.h"
#include "foundation/flag/testing/scoped_flag.h"
#include "foundation/io/packet.h"
#include "foundation/json/zarnjson.h"
#include "foundation/testing/log_capture.h"
#include "host/stand_in_host.h"
#include "linux/whiteboard_pointer_image.h"

namespace {

using desktop_test::pstr;

const char* const monitor_shortcuts = "2024-07-09 PELMORA-6400 add monitor shortcuts";
const char* const remote_message_flag = "2024-04-26 PELMORA-6632 disable streaming on wasm";

// Members are destroyed in reverse order: `keep` lets go of the socket first, then `s` of the
// session, and `host` goes last, so the host is still there while the other two are released.
struct one_socket {
    host::stand_in_host host; // translation and named callbacks
    tarq_abi::ref<host::host_session> s;
    desktop_socket* socket = nullptr;
    tarq::refc_obj<desktop_socket> keep; // the socket outlives the host's close

    // The host is installed before the session is created, because opening the socket already uses
    // it: the callback "conn7.desktop.stream" is registered there, with its prefix taken from
    // `connection_id`.
    explicit one_socket(int32_t version = 10) {
        plugin::set_host(&host);
        host::session_options o;
        o.peer_version = version;
        o.connection_id = "conn7";
        s = host::host_session::create(desktop_session::create, o);
        // `socket` is a plain pointer and holds nothing by itself. `keep` takes the reference that
        // lets a test go on using the socket after `close_socket()`.
        socket = desktop_test::as_desktop(s->open_socket());
        keep = socket;
    }
    // The session shuts down while the plugin can still reach the host. Only then is the global
    // pointer cleared, since `host` is a member and ends right after this body.
    ~one_socket() {
        s->shut_down();
        plugin::set_host(nullptr);
    }
};

TEST(SocketNotices, HostMessageAndNotify) {
    one_socket t;
    desktop::notify(t.socket->session(), "started desktop showing.");
    ASSERT_EQ(t.s->notices().size(), 1u);
    EXPECT_EQ(t.s->notices()[0],
              (host::host_session::notice_map{{"text", "started desktop showing."},
                                              {"header", "simple"},
                                              {"translate", "true"}}));
    t.s->close_socket();
    // `keep` still holds the socket, so the call itself is valid. The count staying at 1 shows
    // that a notice for a closed session is dropped.
    desktop::notify(t.socket->session(), "after close"); // the session object is gone
    EXPECT_EQ(t.s->notices().size(), 1u);
}

TEST(SocketNotices, RemoteMessageByFlag) {
    for (bool on : {true, false}) {
        SCOPED_TRACE(on);
        // The flag is set before the socket is made and outlives it, so setup, message and
        // shutdown all run under the same value.
        flag::testing::scoped_flag f(remote_message_flag, on);
        one_socket t;
        // The lookup keys carry the "[]" prefix. The message must arrive with the translated title
        // and text, not with these keys.
        t.host.set_translation("desktop", "[]Remote desktop", "Remote desktop");
        t.host.set_translation("desktop", "[]text", "Translated");
        zarnjson::element got;
        // `got` is read right after `show_remote_message` without any wait, so the test relies on
        // this handler having run by the time that call returns.
        t.s->tree().on_request("message.remote",
                               [&](const zarnjson::element& v, host::pending_reply r) {
                                   got = v;
                                   r.value({});
                               });
        desktop::show_remote_message(t.socket->session(), "[]text");
        std::string title, text;
        ASSERT_TRUE(got.find("title") && got.find("title")->get_string(title));
        ASSERT_TRUE(got.find("text")->get_string(text));
        EXPECT_EQ(title, "Remote desktop");
        EXPECT_EQ(text, "Translated");
        std::string ctx;
        // The chain is true only if "ctx" exists, is a string and equals "desktop", and that must
        // agree with the flag. With the flag off a missing key gives false, which is the expected
        // value.
        EXPECT_EQ(got.find("ctx") && got.find("ctx")->get_string(ctx) && ctx == "desktop", on);
        EXPECT_EQ(got.find("text_tr") != nullptr, on);
    }
}

TEST(SocketClipboard, NoticeAndCommandOnlyWhenAsked) {
    one_socket t;
    // Opening the socket may already have sent packets, so the later checks count from here
    // instead of from zero.
    const std::size_t sent = t.s->outbox().size();
    t.socket->session().set_clipboard_enabled(false, false, false);
    EXPECT_EQ(t.s->outbox().size(), sent);
    EXPECT_TRUE(t.s->notices().empty());

    t.socket->session().set_clipboard_enabled(true, true, true);
    const auto out = t.s->outbox();
    ASSERT_EQ(out.size(), sent + 1);
    // The arguments stand in front, then the command's name, then "c" at the end. The inner
    // `std::string` is needed because two bare literals cannot be joined with `+`.
    EXPECT_EQ(out.back().second, "T" + std::string("T") + pstr("clipboard") + pstr("c"));
    ASSERT_EQ(t.s->notices().size(), 1u);
    EXPECT_EQ(t.s->notices()[0].at("text"), "enabled clipboard.");
    // Unlike `desktop::notify`, which adds the header "simple", this notice has no "header" key at
    // all.
    EXPECT_EQ(t.s->notices()[0].count("header"), 0u);
    // The two fields are read under the session's mutex. The guard is declared after `t`, so it is
    // released before the fixture's destructor shuts the session down.
    tarq::lock_guard g(t.socket->session().mutex());
    EXPECT_TRUE(t.socket->session().clipboard_used_view);
    EXPECT_FALSE(t.socket->session().clipboard_used_stream);
}

TEST(SocketWhiteboard, FileToStateStreamsAndDriver) {
    one_socket t;
    t.socket->set_whiteboard_file("/tmp/pointer.png");
    EXPECT_EQ(t.s->tree().get_text("desktop.whiteboard_file"), "/tmp/pointer.png");
    // The test creates no file at this path: the pointer driver must know the path from the
    // setting alone.
    EXPECT_TRUE(vask_linux::is_local_pointer_file("/tmp/pointer.png"));

    // One sink is added as shared and one as viewed, because a new file has to reach both kinds of
    // stream.
    auto shared = tarq::make_refc<desktop_test::recording_sink>();
    auto viewed = tarq::make_refc<desktop_test::recording_sink>();
    t.socket->add_stream(3, shared, true);
    t.socket->add_stream(4, viewed, false);
    t.socket->set_whiteboard_file("/tmp/other.png");
    // The list holds exactly one entry, so adding a stream did not replay "/tmp/pointer.png". Only
    // a change made after `add_stream` is sent on as an ioctl.
    EXPECT_EQ(shared->ioctls(), std::vector<std::string>{"whiteboard_file=/tmp/other.png"});
    EXPECT_EQ(viewed->ioctls(), std::vector<std::string>{"whiteboard_file=/tmp/other.png"});
}

TEST(SocketSettings, ShortcutReaderAndSettingKeys) {
    one_socket t;
    t.s->tree().set_text("desktop.monitor_shortcuts", "ctrl+1");
    t.s->tree().set_text("desktop.view_control", "true");
    auto sink = tarq::make_refc<desktop_test::configure_recorder>();
    {
        // With the flag off the stored "ctrl+1" must not reach the sink. The second half sets no
        // flag, so it depends on the flag being on again once this block ends.
        flag::testing::scoped_flag off(monitor_shortcuts, false);
        t.socket->reset_input_settings(sink.get());
        EXPECT_TRUE(sink->configured.empty());
    }
    t.socket->reset_input_settings(sink.get());
    EXPECT_EQ(sink->configured, "read_shortcuts");
    EXPECT_EQ(sink->read, "ctrl+1");
    // "desktop.view_control" was set to "true" above, while "desktop.stream_control" was not set
    // in this test, and an unset permission counts as refused.
    EXPECT_TRUE(t.socket->session().permitted("view_control"));
    EXPECT_FALSE(t.socket->session().permitted("stream_control"));
}

TEST(SocketCallbacks, StreamCallbackNameAndRecInit) {
    one_socket t;
    EXPECT_EQ(t.socket->stream_callback_name(), "conn7.desktop.stream");
    EXPECT_TRUE(t.host.has_callback("conn7.desktop.stream"));
    // The holder count is set by hand, so that "rec.init" finds a view to restart without a real
    // stream. It goes back to 0 before the socket closes.
    t.socket->session().view_holders = 1;
    const std::size_t sent = t.s->outbox().size();
    t.s->fire_session_callback("rec.init", "");
    ASSERT_EQ(t.s->outbox().size(), sent + 1);
    EXPECT_EQ(t.s->outbox().back().second, pstr("restart_streaming") + pstr("c"));
    t.socket->session().view_holders = 0;
    t.s->close_socket();
    // The socket object is still alive through `keep`, so it is the close, not the destructor,
    // that must take the callback away.
    EXPECT_FALSE(t.host.has_callback("conn7.desktop.stream"));
}

// Each kind counts once per socket's flags; kind 6 never.
TEST(MonitorShortcuts, CountedOncePerKind) {
    // A real store before the statistic's first use (the fallback keeps nothing).
    static tarq::metric::manager_implementation manager;
    // The manager is static because the pointer set here stays in use after this test's scope has
    // ended.
    tarq::metric::set_manager(&manager);
    auto* stat =
        tarq::metric::define_enum(tarq::metric::get_manager(), "vask.monitor_shortcuts", 6);
    // The count of one value, over the statistic's buckets.
    const auto count_of = [stat](uint32_t value) {
        uint32_t low = 0, high = 0, count = 0, total = 0;
        // `bucket` returns false past the last bucket, which ends the loop. A bucket covers `low`
        // up to but not including `high`, so a value of 3 is found in a bucket from 3 to 4.
        for (uint64_t i = 0; stat->bucket(i, &low, &high, &count); ++i)
            if (low <= value && value < high) total += count;
        return total;
    };
    // Counts taken beforehand make the checks below differences, so values recorded earlier in the
    // same process do no harm.
    const uint32_t v1 = count_of(1), v3 = count_of(3), v7 = count_of(7);
    desktop::monitor_shortcut_flags one{}, two{};
    // A kind is stored as kind + 1. The first 2 adds one to value 3, the second 2 finds its flag
    // set and adds nothing, 6 is ignored, and 0 adds one to value 1. The fresh set `two` then adds
    // to value 3 again.
    for (int32_t kind : {2, 2, 6, 0})
        desktop::record_monitor_shortcut(one, kind);
    desktop::record_monitor_shortcut(two, 2);
    EXPECT_EQ(count_of(3) - v3, 2u); // kind 2: once for each set of flags
    EXPECT_EQ(count_of(1) - v1, 1u); // kind 0
    EXPECT_EQ(count_of(7) - v7, 0u); // kind 6 never
    EXPECT_TRUE(one[2] && one[0] && !one[1]);
}

// A command whose arguments do not parse: the log names the command and the
// error, never the arguments (they may hold a password).
class parsing_commands final : public desktop::command_handler {
  public:
    // The handler catches and logs nothing itself. The log line that names the command therefore
    // has to come from `receive_forwarded`, which called it.
    void handle(desktop_socket&, const std::string&, netbuf& args) override {
        int64_t n;
        netbuf_packet::pop_int64(args, n);
    }
};

TEST(ForwardedCommands, FailureLogsNameNotPayload) {
    one_socket t;
    t.socket->set_command_handler(tarq::make_refc<parsing_commands>());
    // The arguments go in first and the command's name is pushed behind them, so the name can be
    // read while the rest does not parse as an integer.
    netbuf packet = netbuf::from_string("hunter2-secret");
    netbuf_packet::push_string(packet, "login_credentials");
    tarq_test::log_capture logs;
    t.socket->receive_forwarded(packet.handle());
    // No name is pushed here, so the packet already fails before a command is known, and the
    // second log line can only report the parsing error.
    netbuf garbage = netbuf::from_string("hunter2-secret\xff\x01");
    t.socket->receive_forwarded(garbage.handle());
    // The capture began after the socket was set up, so exactly one line per packet is expected.
    // The size is asserted first because the checks below index the list.
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("fwd_cmd: err: "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("login_credentials"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("error parsing packet"), std::string::npos) << lines[1];
    for (const auto& l : lines)
        EXPECT_EQ(l.find("hunter2"), std::string::npos) << l;
}

} // namespace
