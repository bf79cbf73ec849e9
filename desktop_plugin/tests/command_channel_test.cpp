// The command channel's handling on a socket between two stand-in host
// sessions: each command's effect on the runners and the published state,
// viewing start and its refusals, the peer's pointer picture, administrative
// mode, the connect-time options and the restart handshake.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "daemon/install/service_setup.h"
#include "desktop_plugin/session/packet_values.h"
#include "desktop_plugin/session/socket_session.h"
#include "desktop_plugin/tests/view_fixture.h"
#include "foundation/flag/testing/scoped_flag.h"
#include "foundation/json/zarnjson.h"
#include "foundation/testing/log_capture.h"
#include "foundation/text/url_codec.h"

namespace {

using desktop_test::eventually;
using desktop_test::jq;
using desktop_test::pbool;
using desktop_test::pint;
using desktop_test::pint64;
using desktop_test::pstring;
using desktop_test::recording_commands;
using desktop_test::recording_sink;
using desktop_test::viewing_pair;
using zarnjson::element;

// B under test; A records what B sends; recording sinks stand for B's runners.
struct command_socket {
    viewing_pair p;
    tarq::refc_obj<recording_commands> peer = tarq::make_refc<recording_commands>();
    tarq::refc_obj<recording_sink> share = tarq::make_refc<recording_sink>();
    tarq::refc_obj<recording_sink> view = tarq::make_refc<recording_sink>();

    // The recorder is attached after the pair is built, so tests should count on it just for
    // commands sent from here on.
    explicit command_socket(const viewing_pair::setup& how = {}) : p(how) {
        p.sa->set_command_handler(peer);
    }
    // The last argument tells a shared stream (true) from a viewed one (false), so stream 2 is B's
    // own desktop and stream 5 is one it watches.
    void with_runners() {
        p.sb->add_stream(2, share, true);
        p.sb->add_stream(5, view, false);
    }
    // Calls the handler directly on the test's thread with args as the raw packet bytes.
    // Exceptions therefore reach the test, and effects can be checked on return unless the command
    // hands its work to an executor.
    void run(const std::string& name, const std::string& args) {
        netbuf packet = netbuf::from_string(args);
        p.sb->handle_cmds(name, packet);
    }
    // The "-" default tells a key that was never written from one published as "false" or as empty
    // text.
    std::string key(const std::string& k) { return p.b->tree().get_text("desktop." + k, "-"); }
    // Gives the arguments of the recorded commands with this name, in order. Commands cross to A
    // asynchronously, so callers poll the size with eventually().
    std::vector<std::string> sent(const std::string& name) {
        std::vector<std::string> out;
        for (const auto& c : peer->seen())
            if (c.name == name) out.push_back(c.args);
        return out;
    }
};

TEST(CommandChannel, CommandsReachTheirRunner) {
    struct command_case {
        std::string name, args;
        std::vector<std::string> share, view; // the ioctls each runner gets
    };
    const std::string pause = pint(3);
    // Some arguments are unpacked into text (a packed 4 becomes "desktop_driver=4"), others are
    // forwarded still packed, as with res_black_screen and remote_stream_pause. An empty
    // select_monitor packet means -1. WhiteboardTimeout carries its value in the command name,
    // after the "=". The rows with two empty lists must neither throw nor reach a runner, and that
    // includes an empty and an unknown name.
    const command_case cases[] = {
        {"clipboard", pbool(true) + pbool(true), {"clipboard=true"}, {}},
        {"clipboard", pbool(false) + pbool(false), {}, {"clipboard=false"}},
        {"desktop_driver_up", pstring("x11"), {}, {"desktop_driver_up=x11"}},
        {"desktop_driver", pint64(4), {"desktop_driver=4"}, {}},
        {"res_black_screen", pint(0), {}, {"res_black_screen=" + pint(0)}},
        {"req_control", "", {"req_control="}, {}},
        {"req_control_f12", "xy", {"req_control_f12=xy"}, {}},
        {"select_monitor", "", {"select_monitor=-1"}, {}},
        {"select_monitor", pint(2), {"select_monitor=2"}, {}},
        {"req_black_screen", "", {"black_screen="}, {}},
        {"req_black_screen",
         pbool(true),
         {"black_screen=[]Remote user is working on this computer ...<br/>Press ESC to stop "
          "screen blackout (few seconds delay)."},
         {}},
        {"WhiteboardTimeout=abc", "", {"whiteboard_timeout=abc"}, {}},
        {"WhiteboardTimeout= 15", "", {"whiteboard_timeout= 15"}, {}},
        {"remote_control_enable", "", {}, {"remote_control_enable="}},
        {"remote_control_disable", "", {}, {"remote_control_disable="}},
        {"remote_stream_play", "", {}, {"remote_stream_play="}},
        {"local_user_active", "", {}, {"local_user_active="}},
        {"local_user_pasive", "", {}, {"local_user_pasive="}},
        {"remote_stream_pause", pause, {}, {"remote_stream_pause=" + pause}},
        {"remote_stream_pause", "", {}, {"remote_stream_pause="}},
        {"restart_streaming_view", "", {}, {}},
        {"instant_view", "", {}, {}},
        {"view_colors 8", "", {}, {}},
        {"disable_background_streaming 1", "", {}, {}},
        {"module_whiteboard_new_2", "", {}, {}},
        {"", "", {}, {}},
        {"no_such_command", "", {}, {}},
    };
    command_socket t;
    t.with_runners();
    // The sinks keep their whole history, so these counters mark where a case begins. After the
    // first row share_seen is 1 and view_seen 0; the second row then sees an empty share slice and
    // one new view entry.
    std::size_t share_seen = 0, view_seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NO_THROW(t.run(c.name, c.args));
        // Read straight after the call, with no waiting: these commands have to reach their runner
        // before handle_cmds returns.
        const auto share = t.share->ioctls(), view = t.view->ioctls();
        EXPECT_EQ(std::vector<std::string>(share.begin() + share_seen, share.end()), c.share);
        EXPECT_EQ(std::vector<std::string>(view.begin() + view_seen, view.end()), c.view);
        share_seen = share.size();
        view_seen = view.size();
    }
    // The runner was given " 15" with its leading blank, while the published key holds the plain
    // number.
    EXPECT_EQ(t.key("whiteboard_timeout"), "15");
    // "req_reboot" goes to the shared stream on the background executor.
    t.run("req_reboot", "zz");
    // back() needs a non-empty list; the table above has already left ioctls in the shared sink.
    EXPECT_TRUE(eventually([&] { return t.share->ioctls().back() == "req_reboot=zz"; }));
}

TEST(CommandChannel, MissingRunners) {
    command_socket t;
    // A command for a runner that does not exist fails with the null-reference error.
    for (const char* name : {"select_monitor", "res_black_screen", "remote_stream_play",
                             "desktop_driver_up", "WhiteboardTimeout=7"}) {
        SCOPED_TRACE(name);
        // desktop_driver_up needs a text argument. With an empty packet it could throw for the
        // malformed packet instead, and the case would not show the missing runner.
        const std::string args = std::string(name) == "desktop_driver_up" ? pstring("x") : "";
        EXPECT_THROW(t.run(name, args), tarq::exception);
    }
    // The timeout key is written before the missing runner is found.
    EXPECT_EQ(t.key("whiteboard_timeout"), "7");
    // These two accept that nothing is shared. For req_reboot this covers just the call itself,
    // since its work runs on the background executor.
    EXPECT_NO_THROW(t.run("req_black_screen", pbool(true)));
    EXPECT_NO_THROW(t.run("req_reboot", ""));
    // A malformed packet fails before anything is done.
    EXPECT_THROW(t.run("display_desktop", ""), tarq::exception);
    // -1 means that no stream is being viewed.
    EXPECT_EQ(t.p.sb->viewed_stream(), -1);
}

TEST(CommandChannel, CapabilitiesArePublished) {
    command_socket t;
    // The capability name is pushed last and so popped first, then its boolean, then whatever a
    // capability adds in front through more.
    auto handles = [&](const std::string& cap, bool v, const std::string& more = "") {
        t.run("handles", more + pbool(v) + pstring(cap));
    };
    struct cap_case {
        const char* cap;
        const char* key;
    };
    // The published key often differs from the name on the wire: "elevated" sets
    // remote.admin_active, while "is_elevated" sets remote.is_elevated. key() puts "desktop." in
    // front.
    const cap_case cases[] = {
        {"creds_always", "remote.creds_always"},
        {"unicode_keyboard", "remote.can_handle_unicode"},
        {"req_control_f12", "remote.can_handle_F12"},
        {"elevated", "remote.admin_active"},
        {"can_handle_restart", "remote.can_handle_restart"},
        {"can_handle_black", "remote.can_handle_black"},
        {"is_elevated", "remote.is_elevated"},
        {"restart_active", "remote.restart_active"},
        {"req_show_control", "remote.can_req_show_control"},
        {"req_show_hi_color", "remote.can_req_show_hi_color"},
        {"clipboard", "remote.can_handle_clipboard"},
        {"pointer_image", "remote.can_handle_pointer_image"},
        {"reboot_norm", "remote.can_handle_reboot_norm"},
        {"reboot_safe", "remote.can_handle_reboot_safe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cap);
        handles(c.cap, true);
        EXPECT_EQ(t.key(c.key), "true");
        // Withdrawing a capability has to overwrite the key with "false"; if it were removed,
        // key() would return "-".
        handles(c.cap, false);
        EXPECT_EQ(t.key(c.key), "false");
    }
    handles("no_such_capability", true);
    EXPECT_EQ(t.key("remote.no_such_capability"), "-");

    // Cleared first so that the change can be seen. The announcement is sent with false and still
    // turns framing on: naming the capability is what counts, not its value.
    t.p.sb->session().rfb_framing = false;
    handles("rfb_virtual", false);
    EXPECT_TRUE(t.p.sb->session().rfb_framing);

    // admin_mode false: the two booleans are stored, not published.
    handles("admin_mode", false, pbool(true) + pbool(true));
    EXPECT_EQ(t.key("remote.can_handle_admin"), "false");
    EXPECT_EQ(t.key("remote.is_admin"), "-");
    EXPECT_TRUE(t.p.sb->session().caps().is_admin);
    // The extra booleans are popped from the end, so the last one is is_admin and the one before
    // it is_vista: false then true gives is_vista "false" and is_admin "true".
    handles("admin_mode", true, pbool(false) + pbool(true));
    EXPECT_EQ(t.key("remote.is_admin"), "true");
    EXPECT_EQ(t.key("remote.is_vista"), "false");

    // Drivers: pushed id then text per entry, the count last; the first popped text of an
    // id wins.
    std::string drivers = pint(3) + pstring("pushed_first") + pint(3) + pstring("popped_first") +
                          pint(7) + pstring("seven");
    // The count is of entries, not of different ids. Popping gives 7 "seven", then 3
    // "popped_first", then 3 "pushed_first", which is ignored because id 3 is already taken; three
    // entries leave two values.
    std::string count;
    string_packet::push_uint32(count, 3);
    handles("desktop_driver", true, drivers + count);
    EXPECT_EQ(t.key("remote.can_desktop_driver"), "true");
    element values;
    ASSERT_TRUE(t.p.b->tree().get("desktop.remote.desktop_driver.values", values));
    // Compared as JSON, so the order of the keys in the published text does not matter.
    EXPECT_TRUE(jq(values.to_string(), ". == {\"3\":\"popped_first\",\"7\":\"seven\"}"))
        << values.to_string();
}

TEST(CommandChannel, MonitorsAndResolutionsOfThePeer) {
    command_socket t;
    // Builds the packet back to front. The lists are pushed in reverse with their counts after
    // them, so the receiver pops the id count, the ids in order, the rectangles, the name count
    // and the names in order.
    auto monitors = [](const desktop::monitor_map& rects, const std::vector<int32_t>& ids,
                       const std::vector<std::string>& names) {
        netbuf packet;
        for (auto it = names.rbegin(); it != names.rend(); ++it)
            netbuf_packet::push_string(packet, *it);
        netbuf_packet::push_uint32(packet, static_cast<uint32_t>(names.size()));
        desktop::monitor_map_to_netbuf(packet, rects);
        for (auto it = ids.rbegin(); it != ids.rend(); ++it)
            netbuf_packet::push_int32(packet, *it);
        netbuf_packet::push_uint32(packet, static_cast<uint32_t>(ids.size()));
        return packet.to_string();
    };
    // Rectangles hold left, top, right and bottom, while the published entries hold sizes: the
    // second monitor's width is 3200 - 1920 = 1280. The names here are empty because they come
    // from the separate name list.
    desktop::monitor_map two;
    two[0] = {0, 0, 1920, 1080, ""};
    two[1] = {1920, 0, 3200, 1024, ""};
    t.run("my_monitors", monitors(two, {0, 1}, {"DP-1", "HDMI-1"}));
    element list;
    ASSERT_TRUE(t.p.b->tree().get("desktop.monitors", list));
    EXPECT_TRUE(jq(list.to_string(),
                   ". == [{id:\"0\",left:0,top:0,width:1920,height:1080,name:\"DP-1\"},"
                   "{id:\"1\",left:1920,top:0,width:1280,height:1024,name:\"HDMI-1\"}]"))
        << list.to_string();
    // One monitor: no ids, no rectangles, the single name dropped.
    t.run("my_monitors", monitors({}, {}, {"eDP-1"}));
    // The second message must replace the list with an empty array, not leave the old two entries
    // or remove the key.
    ASSERT_TRUE(t.p.b->tree().get("desktop.monitors", list));
    EXPECT_TRUE(jq(list.to_string(), ". == []"));
    {
        // monitor_ids is read under the capabilities' lock. The ids 0 and 1 from the first message
        // must be gone as well.
        tarq::lock_guard g(t.p.sb->session().caps().lock);
        EXPECT_TRUE(t.p.sb->session().caps().monitor_ids.empty());
    }

    // The peer's resolutions are published unchanged under desktop.remote.resolutions, so the text
    // read back has to equal the text sent.
    element res;
    res.parse(R"({"0":[{"w":1920,"h":1080}]})");
    netbuf packet;
    res.push(packet);
    t.run("my_resolutions", packet.to_string());
    element got;
    ASSERT_TRUE(t.p.b->tree().get("desktop.remote.resolutions", got));
    EXPECT_EQ(got.to_string(), res.to_string());
}

TEST(CommandChannel, ViewingStartAndItsRefusals) {
    command_socket t;
    // The colour is popped before the stream number, so the number stands first in the bytes. An
    // empty stream text makes a packet without a number.
    auto display = [&](int32_t colour, const std::string& stream) {
        t.run("display_desktop", stream + pint(colour));
    };
    // This side shares: no runner, the offered stream is closed.
    t.p.sb->add_stream(2, t.share, true);
    display(1, pint(9));
    EXPECT_EQ(t.p.sb->viewed_stream(), -1);
    // The refusal goes back to A as a command, hence the wait. The running share must not be
    // stopped by an offer that was turned down.
    ASSERT_TRUE(eventually([&] { return t.sent("desk_connection_closed_0").size() == 1; }));
    EXPECT_EQ(t.share->stopped(), 0);
    // Takes the share out again, so that the next refusal can come only from the view setting.
    t.p.sb->sink_of(2, true);

    {
        tarq_test::log_capture logs;
        // The count of closing commands is cumulative: the earlier refusal left one, so this one
        // makes two. The setting is put back afterwards because the rest of the test needs viewing
        // to work.
        t.p.b->tree().set_text("desktop.view", "false");
        display(0, pint(9));
        EXPECT_TRUE(logs.has("handle_cmds: view disabled"));
        EXPECT_EQ(t.p.sb->viewed_stream(), -1);
        ASSERT_TRUE(eventually([&] { return t.sent("desk_connection_closed_0").size() == 2; }));
        t.p.b->tree().set_text("desktop.view", "true");
    }

    // Without a number a side-flag side views stream 1; the colour sets the quality.
    display(2, "");
    EXPECT_EQ(t.p.sb->viewed_stream(), 1);
    // desktop.last holds the name of the newest view's own subtree, where its quality and state
    // are published. Colour 2 gives "high_speed" here, and colour 0 gives "ZRLE_24" further down.
    const std::string last = t.p.b->tree().get_text("desktop.last");
    EXPECT_EQ(t.p.b->tree().get_text("desktop." + last + ".quality"), "high_speed");
    EXPECT_EQ(t.p.b->notices().back().at("text"), "started desktop viewing.");

    // A second stream replaces the first.
    display(0, pint(7));
    EXPECT_EQ(t.p.sb->viewed_stream(), 7);
    // The viewed number switches at once, but the replaced view is torn down later, so its state
    // is polled. The old subtree name was saved above because desktop.last moves on to the new
    // view.
    EXPECT_TRUE(eventually(
        [&] { return t.p.b->tree().get_text("desktop." + last + ".state") == "deleted"; }));
    const std::string second = t.p.b->tree().get_text("desktop.last");
    EXPECT_NE(second, last);
    EXPECT_EQ(t.p.b->tree().get_text("desktop." + second + ".quality"), "ZRLE_24");

    // Its end: a bare "_0" names stream 0, a number names its stream.
    t.run("desk_connection_closed_0", "");
    EXPECT_EQ(t.p.sb->viewed_stream(), 7);
    t.run("desk_connection_closed_0", pint(7));
    EXPECT_EQ(t.p.sb->viewed_stream(), -1);
    EXPECT_TRUE(eventually(
        [&] { return t.p.b->tree().get_text("desktop." + second + ".state") == "deleted"; }));
}

TEST(CommandChannel, PointerImageIsAPngOfPointerSize) {
    // mkdtemp writes the generated name into its argument, so this has to be a writable array and
    // not a string literal.
    char dir_template[] = "/tmp/pointer_dir_XXXXXX";
    const std::string dir = mkdtemp(dir_template);
    viewing_pair::setup how;
    how.directory = dir;
    command_socket t(how);
    const std::string file = dir + "/pointer.png";
    // The eight signature bytes followed by filler, 48 bytes in all. The signature is what marks
    // the data as PNG here; the picture is never decoded.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40, 'x');
    auto send = [&](const std::string& name, const std::string& bytes) {
        netbuf packet;
        netbuf_packet::push_netbuf(packet, netbuf::from_string(bytes));
        netbuf_packet::push_string(packet, name);
        t.run("pointer_image", packet.to_string());
    };
    // The refusals come before the accepted picture because they are checked by the file not
    // existing. In turn they have a wrong extension, wrong leading bytes and a size of 48 +
    // 2097152 = 2097200 bytes.
    send("pointer.gif", png);
    EXPECT_FALSE(std::filesystem::exists(file));
    send("a.png", "GIF89a not a png at all");
    EXPECT_FALSE(std::filesystem::exists(file));
    send("a.png", png + std::string(2 << 20, 'x'));
    EXPECT_FALSE(std::filesystem::exists(file));
    // The peer's name counts just for its ending. Its directories and base name are dropped, and
    // the picture lands in the session's directory as pointer.png.
    send("../../etc/other.png", png);
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(std::filesystem::file_size(file), png.size());
    EXPECT_EQ(t.p.b->tree().get_text("desktop.whiteboard_file"), file);
    std::filesystem::remove_all(dir);
}

// Stands for the service installation: records who asked, installs nothing.
class refusing_setup final : public daemon_service::service_setup {
  public:
    // Puts itself in place as the process-wide instance and keeps the previous one for the
    // destructor to restore, so objects that may still ask for an installation have to be
    // destroyed before it.
    refusing_setup() { previous_ = set_instance(this); }
    ~refusing_setup() { set_instance(previous_); }
    // Returns 1, which the caller takes as a failed installation. The third argument is left
    // unnamed and stays out of the record.
    uint32_t install_service(const std::string& domain, const std::string& user,
                             const std::string&) override {
        std::lock_guard<std::mutex> g(lock_);
        calls_.push_back(domain + "|" + user);
        return 1;
    }
    uint32_t remove_service(bool) override { return 0; }
    std::vector<std::string> calls() const {
        // The installation is asked for from the background while the test reads the list, so both
        // sides lock; the mutex is mutable so that this const reader can.
        std::lock_guard<std::mutex> g(lock_);
        return calls_;
    }

  private:
    service_setup* previous_;
    mutable std::mutex lock_;
    std::vector<std::string> calls_;
};

TEST(CommandChannel, AdministratorPasswordNeedsASharedControlledStream) {
    // Declared before the sockets so that it is destroyed after them, and a late request still
    // finds it in place.
    refusing_setup setup;
    command_socket t;
    // Popped from the end: user "root", an empty domain, the password, then the boolean. The empty
    // domain reaches the installation as ".", which gives the record ".|root".
    const std::string args = pbool(false) + pstring("secret") + pstring("") + pstring("root");
    tarq_test::log_capture logs;
    // The conditions are checked in order, sharing first and then permission to control. The same
    // packet is sent three times with one more condition met each time, and the first two must not
    // reach the installation.
    t.run("admin_pwd", args);
    EXPECT_TRUE(logs.has("admin_mode: administrative mode refused: not sharing"));
    t.p.sb->add_stream(2, t.share, true);
    t.run("admin_pwd", args);
    EXPECT_TRUE(logs.has("admin_mode: administrative mode refused: control not permitted"));
    EXPECT_TRUE(setup.calls().empty());
    // No service answers here: the installation is asked, fails, and nothing restarts.
    t.p.b->tree().set_text("desktop.stream_control", "true");
    t.run("admin_pwd", args);
    // The request finishes in the background, so the failure line is awaited before the recorded
    // calls are read.
    EXPECT_TRUE(eventually([&] { return logs.has("desktop: enabling admin mode failed"); }));
    EXPECT_EQ(setup.calls(), std::vector<std::string>{".|root"});
    EXPECT_TRUE(logs.has("daemon: with provided credentials"));
    EXPECT_EQ(t.share->stopped(), 0);
    // The capture spans all three attempts, so this checks that the password appears in no log
    // line, whether refused or failed.
    for (const auto& line : logs.lines())
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

// ---- connection start -------------------------------------------------------------------

// The options of the one stream A started at connection, or "none".
std::string started_with(const tarq_test::log_capture& logs) {
    // Relies on the line start_streaming writes before it starts anything. A stream with no
    // options gives an empty text, which is not the same as "none"; if several lines match, the
    // last one counts.
    const std::string prefix = "desktop: streaming_start ";
    std::string found = "none";
    for (const auto& line : logs.lines())
        if (line.rfind(prefix, 0) == 0) found = line.substr(prefix.size());
    return found;
}

TEST(ConnectOptions, AppliedOnceTheConnectionRuns) {
    struct connect_case {
        const char* options;  // "app_on.connect.desktop" of A
        const char* start;    // "desktop.start" of A
        bool best_by_default; // the flag "switch to best_quality desktop stream by default"
        std::string streamed; // options of the stream started, or "none"
    };
    // headless overrides show, and admin=restart starts a controlled stream without show. ZRLE_8
    // gives best_quality=false with the flag on and no option at all with it off, hence "" and not
    // "none". A control of "disable" adds nothing, while "x" adds control=true. norestart=all
    // blocks the admin start, though "true" leaves show working. A cmd_read in desktop.start
    // prevents the stream, and a monitor given as a number, not text, is ignored.
    const connect_case cases[] = {
        {R"({"headless":"true","show":"true"})", "{}", true, "none"},
        {R"({"admin":"restart"})", "{}", true, "best_quality=true&control=true"},
        {R"({"show":"1","color":"ZRLE_8"})", "{}", true, "best_quality=false"},
        {R"({"show":"1","color":"ZRLE_8"})", "{}", false, ""},
        {R"({"show":"1","color":"64k","control":"disable","monitor":"2"})", "{}", true,
         "best_quality=true&select_monitor=2"},
        {R"({"show":"1","control":"x"})", "{}", true, "best_quality=true&control=true"},
        {R"({"norestart":"true","restart":"begin","show":"1"})", "{}", true, "best_quality=true"},
        {R"({"norestart":"all","admin":"restart"})", "{}", true, "none"},
        {R"({"show":"1"})", R"({"cmd_read":"1"})", true, "none"},
        {R"({"show":"1","monitor":7})", "{}", true, "best_quality=true"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.options) + (c.best_by_default ? "" : " (flag off)"));
        flag::testing::scoped_flag f(
            "2024-06-14 PELMORA-6647 switch to best_quality desktop stream by default",
            c.best_by_default);
        // The capture is set up before the pair, since the stream may start while the pair is
        // still connecting.
        tarq_test::log_capture logs;
        viewing_pair::setup how;
        // The options are read as the connection starts, so they have to be in A's tree before it
        // opens.
        how.before_open = [&](host::host_session& a, host::host_session&) {
            element o, s;
            o.parse(c.options);
            s.parse(c.start);
            a.tree().set("app_on.connect.desktop", o);
            a.tree().set("desktop.start", s);
        };
        viewing_pair p(how);
        // Waiting for desktop.ready is what gives "none" its meaning: without it, a start that had
        // not happened yet would look the same.
        ASSERT_TRUE(eventually([&] { return p.a->tree().get_text("desktop.ready") == "1"; }));
        EXPECT_EQ(started_with(logs), c.streamed);
    }
}

TEST(ConnectOptions, TopBarAndNoRestart) {
    viewing_pair::setup how;
    how.before_open = [](host::host_session& a, host::host_session&) {
        element o;
        o.parse(R"({"hidetopbar":"1","topbarpos":"top","norestart":"all"})");
        a.tree().set("app_on.connect.desktop", o);
    };
    viewing_pair p(how);
    ASSERT_TRUE(eventually([&] { return p.a->tree().get_text("desktop.ready") == "1"; }));
    EXPECT_EQ(p.a->tree().get_text("topbar.hide"), "1");
    EXPECT_EQ(p.a->tree().get_text("topbar.position"), "top");
    // Restart and resume is not permitted on this connection: the peer is told so.
    element shown;
    // Answers in the host's place and keeps the request. The empty reply completes it, and the
    // text can be checked without waiting because the handler runs within the call below.
    p.a->tree().on_request("message.remote", [&](const element& v, host::pending_reply r) {
        shown = v;
        r.value({});
    });
    netbuf none;
    // Handed to A's socket directly, as if B had asked for a restart.
    p.sa->handle_cmds("restart_init", none);
    std::string text;
    ASSERT_TRUE(shown.find("text") && shown.find("text")->get_string(text));
    EXPECT_EQ(text, "[output=html]Restart and Resume cannot be used during this session.");
}

// ---- the restart handshake --------------------------------------------------------------

TEST(RestartHandshake, OneNewStreamWithTheSameOptions) {
    tarq_test::log_capture logs;
    viewing_pair p;
    // Stream 1 is one that A's own numbering never gives.
    auto stream = p.share(1, {{"best_quality", "true"}, {"control", "true"}, {"x", "1"}});
    ASSERT_TRUE(eventually([&] { return p.sb->viewed_stream() == 1; }));
    ASSERT_TRUE(eventually([&] { return p.b->tree().get_text("desktop.active_view") == "1"; }));
    // share() sets the stream up without going through start_streaming, so it leaves no such log
    // line, and any that appears later belongs to the restart.
    EXPECT_EQ(started_with(logs), "none");

    // Recording starts on the viewing side: it asks the sharing side to restart.
    p.b->fire_session_callback("rec.init", "");
    ASSERT_TRUE(eventually([&] { return started_with(logs) != "none"; }));
    // The unrelated "x" shows that the options are carried over whole, not just the ones the
    // stream knows.
    EXPECT_EQ(started_with(logs), "best_quality=true&control=true&x=1");
    // B views the new stream.
    EXPECT_TRUE(eventually([&] {
        // Between the old stream's end and the new one's start B may view nothing (-1), and the
        // old number 1 does not count either. The restart is complete when both ends agree on a
        // new number.
        const int32_t viewed = p.sb->viewed_stream();
        return viewed != 1 && viewed != -1 && viewed == p.sa->shared_stream();
    }));
    // A mistaken second start would come after the first, so it is given time to show up before
    // the starts are counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::size_t starts = 0;
    for (const auto& line : logs.lines())
        if (line.rfind("desktop: rfb stream:", 0) == 0) ++starts;
    EXPECT_EQ(starts, 1u);
    EXPECT_TRUE(logs.has("desktop: restarting stream"));
}

} // namespace
