// Two desktop sessions back to back through two stand-in host sessions, whose
// sockets deliver on their own threads: commands and stream bytes in the
// three channel modes, the close of a transport, and the object counters.
#include <gtest/gtest.h>

#include <algorithm>

#include "desktop_plugin/session/socket_session.h"
#include "desktop_plugin/session/vask_transport.h"
#include "desktop_plugin/tests/session_fixture.h"
#include "foundation/io/packet.h"

namespace {

using desktop_test::eventually;
using desktop_test::recording_commands;
using desktop_test::recording_sink;

// Names in the order the peer's recorder must see them, 14 in all. The nine equal "handles"
// entries carry different arguments, which this list can't show because the recorder keeps the
// name apart. The test compares whole vectors, so a new, missing or moved start command means
// editing this list.
const std::vector<std::string> init_commands = {"module_whiteboard",
                                                "module_whiteboard_new",
                                                "module_whiteboard_new_2",
                                                "handles",
                                                "handles",
                                                "handles",
                                                "handles",
                                                "handles",
                                                "handles",
                                                "handles",
                                                "handles",
                                                "handles", // desktop_driver
                                                "remote_stream_play",
                                                "ready"};

// Both ends of one link, with a recorder on each. The sockets are plain pointers obtained from the
// sessions, so they must not be used once a and b are gone.
struct linked_pair {
    tarq_abi::ref<host::host_session> a, b;
    desktop_socket* sa = nullptr;
    desktop_socket* sb = nullptr;
    tarq::refc_obj<recording_commands> ca = tarq::make_refc<recording_commands>();
    tarq::refc_obj<recording_commands> cb = tarq::make_refc<recording_commands>();

    explicit linked_pair(int32_t version) {
        host::session_options oa, ob;
        oa.side = 1;
        oa.operator_side = true;
        // Both ends get the same number because each picks its channel mode from its peer's
        // version. With different numbers one side would frame bytes in a way the other does not
        // expect.
        oa.peer_version = ob.peer_version = version;
        a = host::host_session::create(desktop_session::create, oa);
        b = host::host_session::create(desktop_session::create, ob);
        // The link comes before the sockets are opened, since opening a socket already sends its
        // initial commands. The recorders go in before connect for the same reason: the tests
        // compare from the very first command, so one handled earlier would be missing from the
        // list.
        host::link_back_to_back(*a.get(), *b.get());
        sa = desktop_test::as_desktop(a->open_socket());
        sb = desktop_test::as_desktop(b->open_socket());
        sa->set_command_handler(ca);
        sb->set_command_handler(cb);
        a->connect();
        b->connect();
    }
    // For checks that something did not arrive: eventually can only wait for a thing to happen, so
    // those tests drain both ends first and then count.
    void settle() {
        a->drain();
        b->drain();
    }
    // Runs on an early return from a failed ASSERT too, and before the references a and b are
    // released.
    ~linked_pair() {
        a->shut_down();
        b->shut_down();
    }
};

class BackToBack : public testing::TestWithParam<int32_t> {};

TEST_P(BackToBack, CommandsAndStreamBytes) {
    const int32_t version = GetParam();
    linked_pair p(version);
    // Waiting with >= lets a surplus command through to the vector comparison below, which then
    // fails and prints the difference instead of a bare timeout.
    ASSERT_TRUE(eventually([&] { return p.cb->seen().size() >= init_commands.size(); }));
    ASSERT_TRUE(eventually([&] { return p.ca->seen().size() >= init_commands.size(); }));
    EXPECT_EQ(p.cb->names(), init_commands);
    EXPECT_EQ(p.ca->names(), init_commands);

    // After the initial data: a packet and a name-only command.
    netbuf cmd;
    // Arguments go in before the name. A packet is read from its tail, so the name pushed last
    // comes off first and leaves the 7 as the handler's args.
    netbuf_packet::push_int32(cmd, 7);
    netbuf_packet::push_string(cmd, "test_command");
    p.sa->send_packet(cmd);
    p.sa->send_text("test_name_only");
    // 14 start commands plus these two make 16, so the new ones sit at index 14 and 15.
    ASSERT_TRUE(eventually([&] { return p.cb->seen().size() == init_commands.size() + 2; }));
    const auto seen = p.cb->seen();
    EXPECT_EQ(seen[init_commands.size()].name, "test_command");
    netbuf args = netbuf::from_string(seen[init_commands.size()].args);
    int32_t seven = 0;
    netbuf_packet::pop_int32(args, seven);
    EXPECT_EQ(seven, 7);
    EXPECT_EQ(seen[init_commands.size() + 1].name, "test_name_only");

    // Stream bytes each way. Without per-stream framing the bytes name no
    // stream and reach the one the viewer registered, whatever its id.
    struct direction {
        host::host_session* sharer_host;
        desktop_socket* sharer;
        desktop_socket* viewer;
        int parity;
    } directions[] = {{p.a.get(), p.sa, p.sb, 0}, {p.b.get(), p.sb, p.sa, 1}};
    for (const auto& d : directions) {
        const int32_t id = d.sharer->next_stream_id();
        // Side a hands out even ids and side b odd ones, so both ends can open streams without
        // agreeing on a number first.
        EXPECT_EQ(id % 2, d.parity);
        auto viewer = tarq::make_refc<recording_sink>();
        // The viewer must be registered before the first send: with per-stream framing, bytes for
        // an unknown id are dropped.
        d.viewer->add_stream(id, viewer, false);
        auto t = d.sharer->create_transport(id, true);
        netbuf data = netbuf::from_string("RFB 003.009\n");
        t->send(data);
        ASSERT_TRUE(eventually([&] { return viewer->bytes().size() == 1; }));
        EXPECT_EQ(viewer->bytes()[0], "RFB 003.009\n");
        // The recorded copy starts with the payload, here 12 bytes counting the newline. What
        // follows is the recording header, which the wire tests check.
        EXPECT_EQ(d.sharer_host->recordings().back().substr(0, 12), "RFB 003.009\n");
        d.viewer->sink_of(id, true);
    }

    const int32_t id = p.sa->next_stream_id();
    auto runner = tarq::make_refc<recording_sink>();
    p.sb->add_stream(id, runner, false);
    auto transport = p.sa->create_transport(id, true);
    netbuf rfb = netbuf::from_string("first");
    transport->send(rfb);
    ASSERT_TRUE(eventually([&] { return runner->bytes().size() == 1; }));

    // Only from version 10 does the id travel with the bytes. In the older modes the stray bytes
    // would name no stream and could reach the runner, so the case makes sense here alone.
    if (version >= 10) {
        // A stream nobody registered is dropped.
        auto stray = p.sa->create_transport(id + 100, true);
        netbuf lost = netbuf::from_string("lost");
        stray->send(lost);
        stray->close();
        // The drain gives "lost" its chance to arrive before the runner is counted. It also
        // settles the stray stream's close, so that can't be mistaken for the notice counted
        // below.
        p.settle();
    }
    EXPECT_EQ(runner->bytes().size(), 1u);

    // Closing the transport twice sends one connection-closed notice.
    const std::size_t before = p.cb->seen().size();
    transport->close();
    transport->close();
    ASSERT_TRUE(eventually([&] { return p.cb->seen().size() > before; }));
    // The wait above ends at the first new command. Draining afterwards lets a second notice show
    // up, if one was sent.
    p.settle();
    const auto after = p.cb->seen();
    // Matches by prefix because the end of the name depends on the peer version.
    const auto closed = std::count_if(after.begin() + before, after.end(), [](const auto& c) {
        return c.name.rfind("desk_connection_closed", 0) == 0;
    });
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(runner->stopped(), 0); // the transport's close leaves the runner alone
}

// One version per channel mode: 0 sends stream bytes bare, 5 adds a tag without an id, 10 adds the
// id and a tag.
INSTANTIATE_TEST_SUITE_P(PeerVersions, BackToBack, testing::Values(0, 5, 10));

TEST(BackToBack, CountersReturnToZero) {
    {
        // The inner scope destroys the pair, the runner and the transport before the counters are
        // read again.
        linked_pair p(10);
        auto runner = tarq::make_refc<recording_sink>();
        p.sb->add_stream(3, p.sb->create_recorded_sink(runner), false);
        auto t = p.sa->create_transport(3, true);
        EXPECT_GT(desktop::socket_count.load(), 0u);
        EXPECT_GT(desktop::transport_count.load(), 0u);
        EXPECT_EQ(desktop::recorded_sink_count.load(), 1u);
        t->close();
    }
    // Tasks queued by the start delay still hold their sockets for a while.
    EXPECT_TRUE(eventually([] {
        return desktop::socket_count == 0 && desktop::session_count == 0 &&
               desktop::transport_count == 0 && desktop::recorded_sink_count == 0 &&
               desktop::socket_options_count == 0;
    }));
}

TEST(BackToBack, CloseStopsEveryStream) {
    linked_pair p(10);
    auto one = tarq::make_refc<recording_sink>(), two = tarq::make_refc<recording_sink>();
    // The two streams differ in the last flag, so the close is checked for both of its values.
    p.sb->add_stream(2, one, false);
    p.sb->add_stream(3, two, true);
    p.b->close_socket();
    // Checked without waiting: both sinks must have been stopped by the time close_socket returns.
    EXPECT_EQ(one->stopped(), 1);
    EXPECT_EQ(two->stopped(), 1);
    EXPECT_FALSE(p.sb->sink_of(2, false));
}

// The host dropped its session object: no socket, no crash.
TEST(DesktopSession, NoSocketWithoutHostSession) {
    auto s = host::host_session::create(desktop_session::create, {});
    s->plugin()->drop_host_session();
    EXPECT_EQ(s->open_socket(), nullptr);
    s->shut_down();
}

} // namespace
