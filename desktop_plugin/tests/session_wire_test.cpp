// The desktop connection's bytes, written out by hand from the packet rules
// (a string is its bytes, its length and the length's byte count; an integer
// its little-endian magnitude bytes and their count), never from our encoder.
#include <gtest/gtest.h>

#include "desktop_plugin/session/channel_framing.h"
#include "desktop_plugin/session/socket_session.h"
#include "desktop_plugin/session/vask_transport.h"
#include "desktop_plugin/tests/session_fixture.h"
#include "foundation/abi/image_frame.h"
#include "foundation/io/packet.h"
#include "host/forwarding.h"

namespace {

using desktop_test::pstr;
using host::delivery;

// Raw text at the front of a forwarded packet, with no length after it. Everything behind it is
// read from the end: the plugin's name, then the command, then the arguments.
const std::string fwd = "fwd_cmd ";
const std::string T = "T";           // true
// One magnitude byte, then the count 1. Zero has no magnitude bytes, so it is written as a single
// 0 byte, which needs the counted string constructor because a literal would end there.
const std::string int3 = "\x03\x01"; // the integer 3

// Each row is checked in both directions. For version 10 and stream 3, "AB" becomes A B 03 01 r 01
// 01: payload, id, then the one-letter tag with its length. Version 5 has a tag but no id, and
// below that the bytes go out as they are.
TEST(ChannelFraming, RfbBytesByPeerVersion) {
    struct {
        int32_t version;
        std::string wire;
    } rows[] = {
        {0, "AB"},
        {1, "AB"},
        {5, "AB" + pstr("rfb")},
        {9, "AB" + pstr("rfb")},
        {10, "AB" + int3 + pstr("r")},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.version);
        const auto m = desktop::framing::modes_for_version(r.version);
        netbuf data = netbuf::from_string("AB");
        desktop::framing::frame_rfb(data, m.rfb_framing, m.basic_channel, 3);
        EXPECT_EQ(data.to_string(), r.wire);
        // Unframing starts from the handwritten bytes, not from the framed buffer, so an error
        // made alike in both directions can't cancel itself out.
        netbuf back = netbuf::from_string(r.wire);
        const auto got = desktop::framing::unframe(back, m.rfb_framing, m.basic_channel);
        EXPECT_EQ(got.kind, desktop::framing::received::stream_bytes);
        EXPECT_EQ(got.has_id, r.version >= 10);
        // Unframing works in place: the tag and the id are taken off the tail and the payload
        // stays in the buffer.
        EXPECT_EQ(back.to_string(), "AB");
    }
}

TEST(ChannelFraming, CommandsAndForwardedCommands) {
    netbuf packet = netbuf::from_string(pstr("ready"));
    // The forwarded form is a new buffer and leaves the packet as it was, which the next check
    // depends on. frame_command, by contrast, appends its tag to the packet itself.
    EXPECT_EQ(desktop::framing::forwarded_command(packet).to_string(),
              fwd + pstr("ready") + pstr("desktop"));
    desktop::framing::frame_command(packet);
    EXPECT_EQ(packet.to_string(), pstr("ready") + pstr("c"));

    // A well-formed tail whose tag is neither "c" nor "r". It must be dropped even with both modes
    // switched on.
    netbuf other = netbuf::from_string("xyz" + pstr("zz"));
    EXPECT_EQ(desktop::framing::unframe(other, true, true).kind,
              desktop::framing::received::dropped);
}

// The initial data of a new socket, and the first command after it.
TEST(DesktopSocketWire, InitDataThenCommandChannel) {
    // One entry for each outbox item, in sending order. Read a "handles" line from its end:
    // plugin, command, the name of the ability, then its value T. The entries without the prefix
    // are name-only commands sent as plain text.
    const std::vector<std::string> init = {
        "module_whiteboard",
        "module_whiteboard_new",
        "module_whiteboard_new_2",
        fwd + T + pstr("rfb_virtual") + pstr("handles") + pstr("desktop"),
        fwd + T + pstr("req_control_f12") + pstr("handles") + pstr("desktop"),
        fwd + T + pstr("unicode_keyboard") + pstr("handles") + pstr("desktop"),
        fwd + T + pstr("can_handle_restart") + pstr("handles") + pstr("desktop"),
        fwd + T + pstr("req_show_control") + pstr("handles") + pstr("desktop"),
        fwd + T + pstr("req_show_hi_color") + pstr("handles") + pstr("desktop"),
        fwd + T + pstr("clipboard") + pstr("handles") + pstr("desktop"),
        fwd + T + pstr("pointer_image") + pstr("handles") + pstr("desktop"),
        // no capture methods: the count 0 is the single byte 0
        fwd + std::string(1, '\0') + T + pstr("desktop_driver") + pstr("handles") + pstr("desktop"),
        "remote_stream_play",
        fwd + pstr("ready") + pstr("desktop"),
    };
    // The initial data is the same for every version and is always forwarded. The version only
    // decides how later commands travel.
    for (int32_t version : {0, 5, 10}) {
        SCOPED_TRACE(version);
        host::session_options o;
        o.peer_version = version;
        auto s = host::host_session::create(desktop_session::create, o);
        ASSERT_TRUE(s);
        auto* socket = desktop_test::as_desktop(s->open_socket());
        ASSERT_NE(socket, nullptr);
        // Read without a connect, so opening the socket alone must have produced the whole list.
        auto out = s->outbox();
        ASSERT_EQ(out.size(), init.size());
        for (std::size_t i = 0; i < init.size(); ++i) {
            EXPECT_EQ(out[i].first, delivery::forwarded) << i;
            EXPECT_EQ(out[i].second, init[i]) << i;
        }

        netbuf cmd;
        netbuf_packet::push_string(cmd, "hello");
        socket->send_packet(cmd);
        socket->send_text("bye");
        out = s->outbox();
        ASSERT_EQ(out.size(), init.size() + 2);
        // Version 10 puts both commands on the socket's own channel, tagged "c". Older peers get
        // them forwarded, and there the two calls differ: a packet is wrapped with the prefix and
        // the plugin name, while a text stays bare.
        if (version == 10) {
            EXPECT_EQ(out[init.size()],
                      std::make_pair(delivery::socket_data, pstr("hello") + pstr("c")));
            EXPECT_EQ(out[init.size() + 1],
                      std::make_pair(delivery::socket_data, pstr("bye") + pstr("c")));
        } else {
            EXPECT_EQ(out[init.size()],
                      std::make_pair(delivery::forwarded, fwd + pstr("hello") + pstr("desktop")));
            EXPECT_EQ(out[init.size() + 1],
                      std::make_pair(delivery::forwarded, std::string("bye")));
        }
        s->shut_down();
    }
}

TEST(DesktopSocketWire, ConnectionClosedAndStreamState) {
    for (int32_t version : {5, 10}) {
        SCOPED_TRACE(version);
        host::session_options o;
        o.peer_version = version;
        auto s = host::host_session::create(desktop_session::create, o);
        auto* socket = desktop_test::as_desktop(s->open_socket());
        // Skips the initial data, so the two calls below land at start and start + 1.
        const std::size_t start = s->outbox().size();
        socket->send_connection_closed(3);
        socket->send_remote_stream_state(2);
        const auto out = s->outbox();
        ASSERT_EQ(out.size(), start + 2);
        // With version 10 the notice carries the stream id 3 as an argument and its name ends in
        // 0. The version 5 form has no argument and its name ends in 1. The pause command keeps
        // its name and its integer 2 in both, and only the wrapping changes.
        if (version == 10) {
            EXPECT_EQ(out[start].second, int3 + pstr("desk_connection_closed_0") + pstr("c"));
            EXPECT_EQ(out[start + 1].second, "\x02\x01" + pstr("remote_stream_pause") + pstr("c"));
        } else {
            EXPECT_EQ(out[start].second, "desk_connection_closed_1");
            EXPECT_EQ(out[start + 1].second,
                      fwd + "\x02\x01" + pstr("remote_stream_pause") + pstr("desktop"));
        }
        s->shut_down();
    }
}

// The first recorded stream of the process is "1"; the operator's side says
// "desk"; the recorded copy carries no channel tag.
TEST(RecordingFeed, HeaderAndUntaggedCopy) {
    host::session_options o;
    o.peer_version = 10;
    o.operator_side = true;
    auto s = host::host_session::create(desktop_session::create, o);
    auto* socket = desktop_test::as_desktop(s->open_socket());
    // The flag tells a shared stream (true), whose sends are recorded, from a viewed one (false),
    // whose sends are not.
    auto shared = socket->create_transport(3, true);
    auto viewed = socket->create_transport(5, false);
    netbuf data = netbuf::from_string("XY");
    shared->send(data);
    viewed->send(data);   // a viewed stream's sends are not recorded
    viewed->record(data); // what the decoder hands to record is
    const auto rec = s->recordings();
    // Three calls, two recordings. Every copy below starts with "XY" again, so send and record
    // must leave the caller's buffer unchanged.
    ASSERT_EQ(rec.size(), 2u);
    // Expects the numbers 1 and 2, so no earlier test in the same process may have recorded a
    // stream.
    EXPECT_EQ(rec[0], "XY" + pstr("1") + pstr("vnc") + pstr("desk"));
    EXPECT_EQ(rec[1], "XY" + pstr("2") + pstr("vnc") + pstr("desk"));
    // Still the viewed stream's send, with id 5 and the tag "r": record adds nothing to the
    // outbox.
    EXPECT_EQ(s->outbox().back().second, std::string("XY\x05\x01") + pstr("r"));
    shared->close();
    viewed->close();
    shared->send(data); // closed: nothing recorded, nothing sent
    EXPECT_EQ(s->recordings().size(), 2u);
    s->shut_down();
}

TEST(RecordingFeed, ClientSideAndRecordedSink) {
    auto s = host::host_session::create(desktop_session::create, {});
    auto* socket = desktop_test::as_desktop(s->open_socket());
    auto runner = tarq::make_refc<desktop_test::recording_sink>();
    auto rec = socket->create_recorded_sink(runner);
    netbuf data = netbuf::from_string("PQ");
    // The wrapper does two things with the bytes: it passes them on to the runner and records a
    // copy.
    rec->received(data);
    EXPECT_EQ(runner->bytes(), std::vector<std::string>{"PQ"});
    ASSERT_EQ(s->recordings().size(), 1u);
    // Another stream object of this process may have taken "1".
    const std::string tail = pstr("vnc") + pstr("client");
    // Only head and tail are compared, since the stream number between them varies. The default
    // options give "client" where the operator's side gave "desk".
    const std::string r = s->recordings()[0];
    EXPECT_EQ(r.substr(0, 2), "PQ");
    EXPECT_EQ(r.substr(r.size() - tail.size()), tail);
    s->shut_down();
}

TEST(HostSession, ImageFramesByName) {
    auto s = host::host_session::create(desktop_session::create, {});
    plugin_abi::host_session_ifc* ifc = s.get();
    const std::string name = "view.id_3";
    const tarq_abi::frame_size size{64, 32};
    // adopt takes over the reference that the call hands back. The session keeps the frame under
    // its name as well, and the lookup below must give the same object, not a copy.
    auto frame = tarq_abi::ref<tarq_abi::image_frame_ifc>::adopt(
        ifc->create_image_frame(tarq_abi::string_ops(), &name, &size, nullptr));
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->size(), size);
    EXPECT_EQ(s->frame(name).get(), frame.get());
    EXPECT_FALSE(s->frame("other"));
    s->shut_down();
}

TEST(HostForwarding, RuleForBothForms) {
    host::routed_command r;
    // The prefix and the plugin name are taken off. What remains is still a complete packet with
    // the command's name at its end.
    ASSERT_TRUE(host::route_forwarded(fwd + pstr("ready") + pstr("desktop"), r));
    EXPECT_EQ(r.plugin, "desktop");
    EXPECT_EQ(r.packet, pstr("ready"));
    // Without the prefix the whole text is the command's name. It goes to no particular plugin and
    // is encoded as a packet string, so both forms leave the router in one format.
    ASSERT_TRUE(host::route_forwarded("show_desktop", r));
    EXPECT_EQ(r.plugin, "");
    EXPECT_EQ(r.packet, pstr("show_desktop"));
    // The tail claims a string of 255 bytes where none are left, so routing must refuse it instead
    // of reading past the start.
    EXPECT_FALSE(host::route_forwarded(fwd + "\xff\x01", r));
}

} // namespace
