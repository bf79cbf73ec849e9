// Sharing this desktop with a peer through two stand-in hosts back to back,
// on a private Xvfb with two screens: the streaming start, the published
// settings, the switches, the control request and the connection watcher.
#include <optional>
#include <regex>

#include "desktop_plugin/stream/monitors_packet.h"
#include "desktop_plugin/stream/stream_runner.h"
#include "desktop_plugin/tests/recording_tool.h"
#include "desktop_plugin/tests/sharing_fixture.h"
#include "foundation/flag/testing/scoped_flag.h"

namespace {

using sharing_test::eventually;
using sharing_test::sharing;

const char* const async_control = "2024-02-10 PELMORA-6540 handle desktop control request in fut";

// The order is size first, then position, as in the text of xdpyinfo, so the four captured numbers
// can be filled in from left to right.
struct head {
    int64_t w, h, x, y;
};

// The Xinerama heads as xdpyinfo reports them ("head #0: 1920x1080 @ 0,0").
std::vector<head> xdpyinfo_heads(const vask_linux_test::xvfb_server& server) {
    std::vector<head> out;
    const auto text = server.output({"xdpyinfo", "-ext", "XINERAMA"});
    // Failed output gives an empty list, and the caller's size check then reports it.
    if (!text) return out;
    const std::regex line(R"(head #\d+: (\d+)x(\d+) @ (\d+),(\d+))");
    // "head #0: 1920x1080 @ 0,0" becomes {1920, 1080, 0, 0}. The iterator points into `text`,
    // which has to stay alive for the whole loop; the default-made `end` marks the finish.
    for (std::sregex_iterator it(text->begin(), text->end(), line), end; it != end; ++it)
        out.push_back({std::stoll((*it)[1]), std::stoll((*it)[2]), std::stoll((*it)[3]),
                       std::stoll((*it)[4])});
    return out;
}

TEST_F(sharing, StreamActionAnnouncesMonitorsAndSharesTheDesktop) {
    // `share` returns the name of the stream's state node, under which ".state", ".type" and
    // ".options" are read below.
    const std::string node = share({{"best_quality", "true"}});
    ASSERT_TRUE(eventually([&] { return at_b->count("display_desktop") == 1; }));

    // my_monitors, then res_black_screen, then display_desktop.
    std::vector<std::string> order;
    // Other commands may arrive in between, so only these three names are kept before their order
    // is compared.
    for (const auto& c : at_b->seen())
        if (c.name == "my_monitors" || c.name == "res_black_screen" || c.name == "display_desktop")
            order.push_back(c.name);
    EXPECT_EQ(order,
              (std::vector<std::string>{"my_monitors", "res_black_screen", "display_desktop"}));

    // The peer's "monitors" from this side's packet match the X server's heads.
    netbuf monitors = netbuf::from_string(at_b->last("my_monitors")->args);
    // The packet that side a sent is handed to side b's reader by hand, and the result is then
    // read from b's state tree.
    desktop::receive_my_monitors(sb->session(), monitors);
    zarnjson::element published;
    ASSERT_TRUE(b->tree().get("desktop.monitors", published));
    const auto heads = xdpyinfo_heads(*server_);
    ASSERT_EQ(heads.size(), 2u);
    ASSERT_NE(published.array_items(), nullptr);
    ASSERT_EQ(published.array_items()->size(), heads.size());
    for (std::size_t i = 0; i < heads.size(); ++i) {
        const auto& m = (*published.array_items())[i];
        // Starting at -1 keeps a number that was not read from passing as the valid position 0.
        int64_t left = -1, top = -1, width = -1, height = -1;
        m.find("left")->get_number(left);
        m.find("top")->get_number(top);
        m.find("width")->get_number(width);
        m.find("height")->get_number(height);
        // The id is the head's index as text, so the published order must be the same as the X
        // server's.
        EXPECT_EQ(m.get_string_at("id", ""), std::to_string(i));
        EXPECT_EQ(left, heads[i].x);
        EXPECT_EQ(top, heads[i].y);
        EXPECT_EQ(width, heads[i].w);
        EXPECT_EQ(height, heads[i].h);
        EXPECT_NE(m.find("name"), nullptr);
    }
    // Xvfb's Xinerama stacks its screens at the origin: the sizes are the example's.
    EXPECT_EQ(heads[0].w, 1920);
    EXPECT_EQ(heads[1].w, 1280);
    EXPECT_EQ(heads[1].h, 1024);

    // The colour of a side-flag side is 0, whatever "best_quality" says.
    netbuf display = netbuf::from_string(at_b->last("display_desktop")->args);
    // The colour is read first and the stream number second. The pops have to follow that order,
    // as both are plain 32-bit numbers that could be mixed up unnoticed.
    int32_t colour = -1, stream = -1;
    netbuf_packet::pop_int32(display, colour);
    netbuf_packet::pop_int32(display, stream);
    EXPECT_EQ(colour, 0);
    EXPECT_EQ(stream % 2, 0);

    // The encoder's protocol version reaches the peer's viewer and the recorded feed.
    ASSERT_TRUE(eventually([&] {
        const auto bytes = at_b->viewer->bytes();
        // The emptiness test must come first, because nothing may have arrived yet when this is
        // polled. `rfind` with position 0 checks only the beginning of the first chunk.
        return !bytes.empty() && bytes[0].rfind("RFB 003.", 0) == 0;
    }));
    bool recorded = false;
    // One recording that starts with the version text is enough; others may hold something else.
    for (const auto& r : a->recordings())
        recorded = recorded || r.rfind("RFB 003.", 0) == 0;
    EXPECT_TRUE(recorded);

    EXPECT_EQ(a->tree().get_text(node + ".state"), "created");
    EXPECT_EQ(a->tree().get_text(node + ".type"), "stream");
    EXPECT_EQ(a->tree().get_text("desktop.active_stream"), "1");
    EXPECT_TRUE(eventually([&] { return at_b->count("local_user_active") == 1; }));

    // A second start while sharing refuses and stops nothing.
    EXPECT_FALSE(sa->start_streaming({}));
    EXPECT_TRUE(logged("already streaming") != 0);

    // The host action "stop" ends the stream: the peer learns it is closed.
    zarnjson::element out;
    std::string error;
    ASSERT_TRUE(a->tree().call_state_callback("stop", {}, out, error)) << error;
    // The encoder stops after the action has returned, so the node's state is polled. Once it says
    // "deleted", the active count and the stream number are read without a further wait.
    ASSERT_TRUE(eventually([&] { return a->tree().get_text(node + ".state") == "deleted"; }));
    EXPECT_TRUE(eventually([&] { return at_b->count("desk_connection_closed_0") == 1; }));
    EXPECT_EQ(a->tree().get_text("desktop.active_stream"), "0");
    // -1 stands for no shared stream.
    EXPECT_EQ(sa->shared_stream(), -1);
}

TEST_F(sharing, DisabledStreamingSendsNothing) {
    a->tree().set_text("desktop.stream", "false");
    EXPECT_FALSE(sa->start_streaming({}));
    // Both sides handle what is still queued before the counts are read. Without this a zero could
    // merely mean that a packet had not arrived yet.
    a->drain();
    b->drain();
    EXPECT_EQ(at_b->count("display_desktop"), 0u);
    EXPECT_EQ(at_b->count("my_monitors"), 0u);
}

// Each setting ioctl as the published "options" shows it afterwards.
TEST_F(sharing, SettingsArePublishedAsRead) {
    const std::string node = share();
    // The rows run in order on one stream, so a refused region has to leave the last good one,
    // "x=-5&y=6&w=7&h=8", in place. Positions are taken from -32767 to 32767 and sizes from 0 to
    // 32767. Only the exact word "true" switches on, so "True" gives 0. An unknown driver number
    // such as 9 becomes "auto", and "12ab" keeps its leading digits, 12.
    struct row {
        const char* name;
        const char* value;
        const char* filter;
        const char* published;
    } rows[] = {
        {"control_keyboard", "True", ".control_keyboard", "0"},
        {"control_keyboard", "true", ".control_keyboard", "1"},
        {"disable_aero", "false", ".disable_aero", "0"},
        {"use_win95power", "no", ".use_win95power", "0"},
        {"desktop_driver", "poll", ".desktop_driver", "\"poll\""},
        {"desktop_driver", "9", ".desktop_driver", "\"auto\""},
        {"desktop_driver", "3", ".desktop_driver", "\"driver\""},
        {"whiteboard_timeout", "25", ".whiteboard_timeout", "25"},
        {"whiteboard_timeout", "x", ".whiteboard_timeout", "0"},
        {"select_monitor", "1", ".select_monitor", "1"},
        {"black_timeout", "7", ".black_timeout", "7"},
        {"select_window", "12ab", ".select_window", "12"},
        {"select_window", "abc", ".select_window", "0"},
        {"whiteboard_file", "/tmp/p.png", ".whiteboard_file", "\"/tmp/p.png\""},
        {"select_region", "x=-5&y=6&w=7&h=8", ".select_region", "\"x=-5&y=6&w=7&h=8\""},
        {"select_region", "x=-32768&y=0&w=1&h=1", ".select_region", "\"x=-5&y=6&w=7&h=8\""},
        {"select_region", "x=0&y=0&w=32768&h=1", ".select_region", "\"x=-5&y=6&w=7&h=8\""},
        {"select_region", "x=0&y=0&w=-1&h=1", ".select_region", "\"x=-5&y=6&w=7&h=8\""},
        {"select_region", "x=1&y=2&w=3", ".select_region", "\"x=-5&y=6&w=7&h=8\""},
        {"select_region", "x=32767&y=-32767&w=32767&h=0", ".select_region",
         "\"x=32767&y=-32767&w=32767&h=0\""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.name) + "=" + r.value);
        // The ioctl returns empty text for refused values too. A refusal shows only in the log and
        // in the unchanged options.
        EXPECT_EQ(shared().ioctl(r.name, r.value), "");
        EXPECT_EQ(jq(node, r.filter), r.published);
    }
    // The log tells the cases apart: a bad position ends in "- pos", a bad size in "- size", and a
    // text with a missing part has no ending.
    EXPECT_TRUE(logged("invalid format x=-32768&y=0&w=1&h=1 - pos") != 0);
    EXPECT_TRUE(logged("invalid format x=0&y=0&w=32768&h=1 - size") != 0);
    EXPECT_TRUE(logged("invalid format x=1&y=2&w=3") != 0);
    EXPECT_EQ(a->tree().get_text(node + ".region_"), "true");
    // This pins the number of published options, so adding or removing one has to change the 24
    // here as well.
    EXPECT_EQ(jq(node, "keys | length"), "24");

    // On this platform a black screen ends at once with result 0: the text is cleared.
    const std::size_t black_before = at_b->count("res_black_screen");
    EXPECT_EQ(shared().ioctl("black_screen", "on"), "");
    EXPECT_TRUE(eventually([&] { return at_b->count("res_black_screen") == black_before + 1; }));
    EXPECT_TRUE(eventually([&] { return jq(node, ".black_screen") == "0"; }));

    // An unknown name also returns empty text; the log line is the only sign of it.
    EXPECT_EQ(shared().ioctl("no_such_call", "1"), "");
    EXPECT_TRUE(logged("unknown ioctl no_such_call") != 0);
    // Reboot calls need administrative mode first.
    EXPECT_EQ(shared().ioctl("req_reboot", "x"), "");
    EXPECT_TRUE(logged("error calling req_reboot: not admin") != 0);
}

// Settings collect until start; start applies them once; unchanged values publish nothing.
TEST_F(sharing, SettingsApplyOnStartAndOnlyWhenChanged) {
    // The runner is built by hand instead of through `share()`, which leaves room to look at it
    // between its creation and its start.
    const int32_t stream = sa->next_stream_id();
    auto runner =
        desktop::stream_runner::create(tarq::refc_obj<desktop::socket_session>(&sa->session()),
                                       sa->create_transport(stream, true));
    // "desktop.last" holds the number of the newest node, so it has to be read after the runner is
    // created.
    const std::string node = "desktop." + a->tree().get_text("desktop.last");
    auto writes = count_writes(node + ".options");
    runner->ioctl("whiteboard_file", "/tmp/a.png");
    runner->ioctl("update_settings", "");
    // Before the start not even "update_settings" publishes: there are no writes and no options on
    // the node yet.
    EXPECT_EQ(writes->load(), 0);
    EXPECT_EQ(jq(node, "."), "<none>");

    // The stream is entered at the socket before it starts. The start then publishes all collected
    // settings in a single write.
    sa->add_stream(stream, runner, true);
    runner->start();
    EXPECT_EQ(writes->load(), 1);
    EXPECT_EQ(jq(node, ".whiteboard_file"), "\"/tmp/a.png\"");
    // select_monitor -1 selects part of the desktop.
    EXPECT_EQ(a->tree().get_text(node + ".region_"), "true");

    // The same path again leaves the count at 1, even with an explicit "update_settings" after it.
    runner->ioctl("whiteboard_file", "/tmp/a.png");
    runner->ioctl("update_settings", "");
    EXPECT_EQ(writes->load(), 1);
    // A changed value is published at once, without "update_settings", and brings the count to 2.
    runner->ioctl("whiteboard_file", "/tmp/b.png");
    EXPECT_EQ(writes->load(), 2);

    // A host action "select_monitor" with the current number publishes nothing.
    zarnjson::element same, out;
    // -1 is the current selection, so the count stays at 2. Switching to 1 below is a real change
    // and makes it 3.
    same.make_number() = -1;
    std::string error;
    ASSERT_TRUE(a->tree().call_state_callback("select_monitor", same, out, error)) << error;
    EXPECT_EQ(writes->load(), 2);
    same.make_number() = 1;
    ASSERT_TRUE(a->tree().call_state_callback("select_monitor", same, out, error)) << error;
    EXPECT_EQ(writes->load(), 3);

    // update_options reports "control" only with keyboard and mouse both on.
    runner->options["control"] = "true";
    desktop::sink::options_map options;
    runner->update_options(options);
    EXPECT_EQ(options.count("control"), 0u);
    runner->ioctl("control_keyboard", "true");
    runner->ioctl("control_mouse", "true");
    runner->update_options(options);
    EXPECT_EQ(options["control"], "true");
    // This test started the runner itself, so it also has to stop it.
    runner->stop();
}

TEST_F(sharing, ControlAndClipboardSwitches) {
    const std::string node = share();
    // Control is granted only if the setting allows it and the peer asks for it; "true" with
    // "false" either way round disables it. The last of the four numbers, the whiteboard, runs
    // against the other three: 0 with control and 1 without.
    struct row {
        const char* allowed;
        const char* asked;
        const char* command;
        const char* control;
    } rows[] = {
        {"true", "true", "remote_control_enable", "[1,1,1,0]"},
        {"false", "true", "remote_control_disable", "[0,0,0,1]"},
        {"true", "false", "remote_control_disable", "[0,0,0,1]"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.allowed) + "/" + r.asked);
        // The setting is stored before the ioctl, because the permission is checked when the
        // request is handled.
        a->tree().set_text("desktop.stream_control", r.allowed);
        // "remote_control_disable" is expected in two rows, so each row counts from its own start.
        // The third row expects it again although control is already off.
        const std::size_t before = at_b->count(r.command);
        shared().ioctl("control", r.asked);
        EXPECT_TRUE(eventually([&] { return at_b->count(r.command) == before + 1; }));
        EXPECT_EQ(jq(node, "[.control_keyboard,.control_mouse,.control_clipboard,"
                           ".accept_whiteboard]"),
                  r.control);
    }

    // The clipboard as ioctl never shows a notice; as host action only on a change.
    a->tree().set_text("desktop.clipboard", "true");
    // Only texts containing "clipboard." are counted. The key is tested first because `at` throws
    // on a notice without text; each match adds 1 to the sum.
    auto clipboard_notices = [&] {
        std::size_t n = 0;
        for (const auto& notice : a->notices())
            n += notice.count("text") && notice.at("text").find("clipboard.") != std::string::npos;
        return n;
    };
    shared().ioctl("clipboard", "true");
    EXPECT_EQ(jq(node, "[.clipboard_notify,.clipboard_accept]"), "[1,1]");
    EXPECT_EQ(clipboard_notices(), 0u);
    zarnjson::element text, out;
    std::string error;
    text.make_string() = "false";
    // Going from on to off through the host action is a change and gives one notice. The same call
    // repeated below gives none.
    ASSERT_TRUE(a->tree().call_state_callback("clipboard", text, out, error)) << error;
    EXPECT_EQ(jq(node, "[.clipboard_notify,.clipboard_accept]"), "[0,0]");
    EXPECT_EQ(clipboard_notices(), 1u);
    ASSERT_TRUE(a->tree().call_state_callback("clipboard", text, out, error)) << error;
    EXPECT_EQ(clipboard_notices(), 1u);
    // "true" while the user's setting forbids it stays off.
    a->tree().set_text("desktop.clipboard", "false");
    text.make_string() = "true";
    // The user's setting wins over the action: the call itself succeeds, but the clipboard stays
    // off.
    ASSERT_TRUE(a->tree().call_state_callback("clipboard", text, out, error)) << error;
    EXPECT_EQ(jq(node, ".clipboard_accept"), "0");
}

// The asynchronous control request: one dialog at a time, answered later by the user.
TEST_F(sharing, ControlRequestIsAnsweredByTheDialog) {
    // The flag is set before `share()`, since a runner keeps the form of request it was started
    // with.
    flag::testing::scoped_flag on(async_control, true);
    const std::string node = share();
    a->tree().set_text("desktop.stream_control", "true");
    std::mutex lock;
    std::vector<host::pending_reply> held;
    std::vector<std::string> texts;
    a->tree().on_request("desktop.req_control_f12",
                         [&](const zarnjson::element& v, host::pending_reply reply) {
                             // The handler only stores the reply and leaves it open, which keeps
                             // the dialog pending while the test sends a second request. The lock
                             // guards both lists against the test's own thread.
                             std::lock_guard<std::mutex> g(lock);
                             texts.push_back(v.get_string_at("text", ""));
                             held.push_back(std::move(reply));
                         });
    // "cancel" comes first, so control is still off when "ok" is tried, and the second round also
    // shows that a cancelled dialog does not block the next one.
    struct answer {
        const char* action;
        const char* control;
    } answers[] = {{"cancel", "0"}, {"ok", "1"}};
    for (const answer& ans : answers) {
        SCOPED_TRACE(ans.action);
        const std::size_t already = logged("already requesting control ...");
        // The first call opens the dialog. The second finds it open, logs one line and opens
        // nothing, so only one reply is held below.
        EXPECT_EQ(shared().ioctl("req_control_f12", ""), "");
        EXPECT_EQ(shared().ioctl("req_control_f12", ""), "");
        EXPECT_EQ(logged("already requesting control ..."), already + 1);
        // The reply is moved out under the lock but answered after the lock is released, so
        // nothing that runs because of the answer has to wait for this thread.
        std::optional<host::pending_reply> reply;
        {
            std::lock_guard<std::mutex> g(lock);
            ASSERT_EQ(held.size(), 1u);
            reply.emplace(std::move(held.back()));
            held.clear();
        }
        zarnjson::element v;
        v.make_object()["action"].make_string() = ans.action;
        const std::size_t results = logged("result: ");
        reply->value(v);
        // After "cancel" the option is "0", as it was before, so it proves nothing by itself. This
        // line in the log shows that the answer was really handled.
        ASSERT_TRUE(eventually([&] { return logged("result: ") == results + 1; }));
        // The result is logged before control is enabled.
        EXPECT_TRUE(eventually([&] { return jq(node, ".control_mouse") == ans.control; }));
    }
    // Two dialogs were answered, but only "ok" may send the command, hence exactly one.
    EXPECT_TRUE(eventually([&] { return at_b->count("remote_control_enable") == 1; }));
    std::lock_guard<std::mutex> g(lock);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_NE(texts[0].find("Compatibility keys (F12)"), std::string::npos);
}

TEST_F(sharing, BlockingControlRequestReadsTheAnswer) {
    flag::testing::scoped_flag off(async_control, false);
    const std::string node = share();
    a->tree().set_text("desktop.stream_control", "true");
    // The request waits inside the ioctl for its reply, so this handler has to answer at once. The
    // option can then be read straight after the ioctl, without polling.
    a->tree().on_request("desktop.req_control",
                         [](const zarnjson::element&, host::pending_reply reply) {
                             zarnjson::element v;
                             v.make_object()["action"].make_string() = "ok";
                             reply.value(v);
                         });
    EXPECT_EQ(shared().ioctl("req_control", ""), "");
    EXPECT_EQ(jq(node, ".control_keyboard"), "1");
}

// The flag switched on after the stream started: the request keeps the
// runner's blocking form and is answered.
TEST_F(sharing, ControlRequestWhileTheFlagTurnsOn) {
    // The `optional` lets the first setting end in the middle of the test. It is reset before the
    // second one begins, so the two do not overlap.
    std::optional<flag::testing::scoped_flag> off(std::in_place, async_control, false);
    const std::string node = share();
    off.reset();
    flag::testing::scoped_flag on(async_control, true);
    a->tree().set_text("desktop.stream_control", "true");
    a->tree().on_request("desktop.req_control",
                         [](const zarnjson::element&, host::pending_reply reply) {
                             zarnjson::element v;
                             v.make_object()["action"].make_string() = "ok";
                             reply.value(v);
                         });
    // The ioctl must return with the answer already applied, just as with the flag off: the next
    // line reads the option without waiting.
    EXPECT_EQ(shared().ioctl("req_control", ""), "");
    EXPECT_EQ(jq(node, ".control_keyboard"), "1");
}

// The host's connection status: the encoder is told every change, a loss locks once.
TEST_F(sharing, ConnectionLossLocksOnce) {
    const desktop_test::recording_tool loginctl(1);
    // The tool's path is set on the class, not on one runner, so it is in place before the stream
    // starts and is put back at the end of the test.
    desktop::stream_runner::set_lock_tool(loginctl.path());
    const std::string node = share();
    auto writes = count_writes(node + ".options");
    a->tree().set_text("desktop.lock_no_net", "true");
    // The log may already hold such lines, so the checks at the end compare against these counts.
    const std::size_t locks = logged("locking...");
    const std::size_t refused = logged("invalid return code: 1");
    const std::size_t downs = logged("connection status changed: down");
    // "down" writes the options once and its repetition writes nothing. "up" makes the second
    // write, and the empty status changes nothing, so the count goes 1, 1, 2, 2.
    const char* statuses[] = {"down", "down", "up", ""};
    const int expected_writes[] = {1, 1, 2, 2};
    for (std::size_t i = 0; i < std::size(statuses); ++i) {
        SCOPED_TRACE(statuses[i]);
        a->tree().set_text("connection.status", statuses[i]);
        // The count is read without a wait, so the watcher has to do its publishing inside
        // `set_text`.
        EXPECT_EQ(writes->load(), expected_writes[i]);
    }
    // The stand-in refuses, as loginctl does without a login manager.
    EXPECT_TRUE(eventually([&] { return logged("invalid return code: 1") == refused + 1; }));
    // A single run without a session id is expected although "down" was set twice: the repeated
    // status is logged again, hence the two extra lines below, but does not lock again.
    EXPECT_EQ(loginctl.runs(), std::vector<std::string>{"lock-session"});
    EXPECT_EQ(logged("locking..."), locks + 1);
    EXPECT_EQ(logged("connection status changed: down"), downs + 2);
    desktop::stream_runner::set_lock_tool("/bin/loginctl");
}

} // namespace

// The user answers the sharing dialog after the connection ended: the runner
// made for the answer stops unstarted and leaves nothing behind.
TEST_F(sharing, SharingAnswerAfterCloseLeavesNothing) {
    // The extra reference keeps the socket alive past `close_socket()`, so the late answer still
    // has an object to arrive at.
    tarq::refc_obj<desktop_socket> keep(sa);
    a->close_socket();
    zarnjson::element answer;
    answer.make_object()["action"].make_string() = "continue";
    keep->handle_streaming_request_response(answer);
    // A number in "desktop.last" shows that a runner was made for the answer. Without this check
    // the tests below could pass simply because nothing had happened.
    const std::string node = "desktop." + a->tree().get_text("desktop.last");
    ASSERT_NE(node, "desktop.");
    // The host may end the session once the answer returns, before the encoder's stop has run.
    for (const char* action :
         {"stop", "control", "select_monitor", "local_whiteboard", "clipboard"})
        EXPECT_FALSE(a->tree().has_state_callback(action, node)) << action;
    // The encoder's stop runs on its own time, so the state is polled, here with `hang_wait` as
    // the limit.
    EXPECT_TRUE(eventually([&] { return a->tree().get_text(node + ".state") == "deleted"; },
                           tarq_test::hang_wait));
    EXPECT_EQ(a->tree().get_text("desktop.active_stream"), "0");
    // The encoder never took a capture driver.
    EXPECT_EQ(logged("vask_encoder: started"), 0u);
    // The log is searched only after the node is "deleted", when the runner has finished, so a
    // start that came late would show up here too.
    EXPECT_EQ(logged("rfb stream:"), 0u);
}
