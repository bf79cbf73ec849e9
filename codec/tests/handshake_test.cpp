/*
 * Runs a client and a server handshake against each other, and each alone against hand-made bytes,
 * checking the bytes written, the state numbers and the failure texts. In the joint run one end's
 * output is moved into the other's pipe_end, and run_step lets that end parse it and reply. The
 * server speaks first through start(), then turns alternate, with the test itself writing
 * ServerInit and calling init_sent(). Refusal tests first walk one end to a state with valid
 * input.
 */
#include <gtest/gtest.h>

#include "codec/common/handshake.h"
#include "codec/testing/test_util.h"
#include "foundation/base/exception.h"
#include "foundation/flag/testing/scoped_flag.h"
#include "foundation/testing/log_capture.h"

using namespace vask;
using vask_test::bytes;

namespace {

// Flags are found by this exact text. Off, the client lets through version numbers and framebuffer
// sizes that it refuses when the flag is on.
constexpr const char* disconnect_flag = "2024-03-19 LIB-1445 disconnect stream on internal error";

// One direction of the connection: what one end wrote, parsed by the other.
struct pipe_end {
    netbuf input;

    // Splicing moves the bytes, so the writer's buffer is empty afterwards and the next comparison
    // on it sees the new reply alone.
    void deliver(stream_out_nb& from) { input.splice_back(from.buffer()); }
    std::string peek() const { return input.to_string(); }
};

// Each call parses through a new stream over the same netbuf, and commit() then drops what the
// step consumed. When step() throws, neither commit() nor flush() runs, so a test that wants the
// bytes written before the failure must flush by itself.
template <class Handshake> bool run_step(Handshake& h, pipe_end& in, stream_out_nb& out) {
    stream_in_nb s(&in.input);
    const bool done = h.step(s, out);
    s.commit();
    out.flush();
    return done;
}

std::string hex(const std::string& s) {
    static const char d[] = "0123456789abcdef";
    std::string out;
    // The unsigned type keeps bytes from 0x80 up from becoming negative indexes into d. 0x5c gives
    // '5' and then 'c'.
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

std::string expect_failure(const std::function<void()>& f) {
    try {
        f();
    } catch (const tarq::exception& e) {
        return e.what();
    }
    return "no failure";
}

} // namespace

TEST(Handshake, BothEndsByteForByte) {
    server_handshake server;
    client_handshake client;
    stream_out_nb server_out, client_out;
    pipe_end to_client, to_server;

    server.start(server_out);
    server_out.flush();
    EXPECT_EQ(server.state(), 1u);
    EXPECT_EQ(server_out.buffer().to_string(), "RFB 003.009\n");
    to_client.deliver(server_out);

    EXPECT_FALSE(run_step(client, to_client, client_out));
    EXPECT_EQ(client_out.buffer().to_string(), "RFB 003.009\n");
    EXPECT_TRUE(client.compact());
    to_server.deliver(client_out);

    EXPECT_FALSE(run_step(server, to_server, server_out));
    // One security type is offered, and it is type 1, None. The client's 01 below picks it.
    EXPECT_EQ(hex(server_out.buffer().to_string()), "0101");
    EXPECT_TRUE(server.compact());
    to_client.deliver(server_out);

    EXPECT_FALSE(run_step(client, to_client, client_out));
    EXPECT_EQ(hex(client_out.buffer().to_string()), "01");
    to_server.deliver(client_out);

    EXPECT_FALSE(run_step(server, to_server, server_out));
    // A 32-bit result of zero accepts the client.
    EXPECT_EQ(hex(server_out.buffer().to_string()), "00000000");
    to_client.deliver(server_out);

    EXPECT_FALSE(run_step(client, to_client, client_out));
    EXPECT_EQ(hex(client_out.buffer().to_string()), "01"); // ClientInit, shared
    to_server.deliver(client_out);

    EXPECT_TRUE(run_step(server, to_server, server_out));
    EXPECT_EQ(server.state(), 3u); // until ServerInit is written
    EXPECT_TRUE(server.shared());
    // step() returned true once ClientInit was read, but ServerInit is the caller's to write;
    // init_sent() then moves the state from 3 to 4.
    write_server_init(server_out, {1280, 800, PixelFormat(), "\\box"});
    server.init_sent();
    EXPECT_EQ(server.state(), 4u);
    server_out.flush();
    // 0500 and 0320 are 1280 and 800, the next 16 bytes the pixel format, then 00000004 the length
    // of the name and its four characters. Compact mode is on by now, yet these fields keep their
    // fixed widths.
    EXPECT_EQ(hex(server_out.buffer().to_string()),
              "050003202018000100ff00ff00ff100800000000000000045c626f78");
    to_client.deliver(server_out);

    EXPECT_TRUE(run_step(client, to_client, client_out));
    EXPECT_EQ(client.state(), 4);
    EXPECT_EQ(client.init().width, 1280u);
    EXPECT_EQ(client.init().height, 800u);
    EXPECT_EQ(client.init().name, "\\box");
    EXPECT_TRUE(client_out.buffer().empty());
    EXPECT_TRUE(to_client.input.empty());
    EXPECT_TRUE(to_server.input.empty());
}

TEST(Handshake, ClientAnswersTheServersVersion) {
    struct version_case {
        const char* server;
        bool disconnect_flag_on;
        const char* answer; // or the failure text
        bool compact;
    };
    // An accepted version is answered with itself, capped at 3.9, and compact mode comes with 3.9
    // alone: 3.8 is echoed without it, 3.15 is answered with 3.9 and has it. Versions below 3.7
    // are refused.
    const version_case cases[] = {
        {"RFB 003.003\n", true, "unsupported protocol", false},
        {"RFB 003.006\n", true, "unsupported protocol", false},
        {"RFB 003.007\n", true, "RFB 003.007\n", false},
        {"RFB 003.008\n", true, "RFB 003.008\n", false},
        {"RFB 003.009\n", true, "RFB 003.009\n", true},
        {"RFB 003.015\n", true, "RFB 003.009\n", true},
        {"RFB 004.000\n", true, "RFB 003.009\n", true},
        {"RFB 004.001\n", true, "RFB 003.009\n", true},
        {"RFB 010.000\n", true, "unsupported protocol", false},
        {"RFB 003.100\n", true, "unsupported protocol", false},
        {"RFB 010.000\n", false, "RFB 003.009\n", true},
        {"RFB 003.100\n", false, "RFB 003.009\n", true},
        {"RFB 00x.009\n", true, "invalid init string", false},
        {"RFB 003.00x\n", true, "unsupported protocol", false}, // reads as 3.0
        {"RFB 003.009 ", true, "invalid init string", false},
    };
    for (const version_case& c : cases) {
        SCOPED_TRACE(c.server);
        flag::testing::scoped_flag f(disconnect_flag, c.disconnect_flag_on);
        client_handshake client;
        pipe_end in;
        in.input.append_string(c.server);
        stream_out_nb out;
        const std::string failure = expect_failure([&] { run_step(client, in, out); });
        if (failure == "no failure") {
            EXPECT_EQ(out.buffer().to_string(), c.answer);
            EXPECT_EQ(client.compact(), c.compact);
            EXPECT_EQ(client.state(), 1);
        } else {
            EXPECT_EQ(failure, c.answer);
            EXPECT_EQ(client.state(), 0);
        }
    }
}

TEST(Handshake, ServerRefusals) {
    tarq_test::log_capture log;
    {
        server_handshake server;
        stream_out_nb out;
        server.start(out);
        pipe_end in;
        in.input.append_string("RFB 0x3.009\n");
        EXPECT_EQ(expect_failure([&] { run_step(server, in, out); }), "invalid protocol string");
        EXPECT_TRUE(log.has("vask_encoder: protocol init string not valid"));
        EXPECT_EQ(server.state(), 1u);
    }
    {
        server_handshake server;
        stream_out_nb out;
        server.start(out);
        out.take_buffer();
        pipe_end in;
        in.input.append_string("RFB 003.008\n");
        run_step(server, in, out);
        EXPECT_FALSE(server.compact());
        EXPECT_TRUE(log.has("vask_encoder: client wants 3,8"));
        out.take_buffer();
        in.input.push_byte(2);
        EXPECT_EQ(expect_failure([&] { run_step(server, in, out); }),
                  "invalid authentication string");
        out.flush();
        // Result 1, then 0x1c = 28, the length of the reason, then the reason. The count of 8 is
        // needed because a C string would end at the first zero byte.
        EXPECT_EQ(out.buffer().to_string(),
                  std::string("\0\0\0\x01\0\0\0\x1c", 8) + "invalid authentication type!");
        EXPECT_TRUE(log.has("vask_encoder: invalid authentication type failed"));
    }
}

TEST(Handshake, ClientRefusals) {
    struct refusal {
        const char* name;
        int32_t state;
        bytes wire;
        const char* error;
    };
    // state is where wire is fed in. At 1, {0} is an empty type list and {1, 2} a list of one type
    // that is not None. The two size cases need the disconnect flag to be on, which this loop does
    // not set.
    const refusal cases[] = {
        {"no security types", 1, {0}, "no auth scheme"},
        {"no None among them", 1, {1, 2}, "unsupported auth scheme"},
        {"security failed", 2, {0, 0, 0, 1}, "invalid authResult"},
        {"zero width",
         3,
         {0, 0, 0, 10, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0, 0, 0, 0, 0},
         "invalid framebuffer size"},
        {"65535 high",
         3,
         {0, 10, 0xFF, 0xFF, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0, 0, 0, 0, 0},
         "invalid framebuffer size"},
    };
    for (const refusal& r : cases) {
        SCOPED_TRACE(r.name);
        client_handshake client;
        pipe_end in;
        stream_out_nb out;
        // Walk the client to the state of the case with valid steps.
        const bytes lead[] = {vask_test::as_bytes("RFB 003.009\n"), {1, 1}, {0, 0, 0, 0}};
        // lead[s] takes the client from state s to s + 1, so a case for state 3 uses all three
        // entries.
        for (int32_t s = 0; s < r.state; ++s) {
            in.input.append_bytes(lead[s].data(), lead[s].size());
            run_step(client, in, out);
        }
        ASSERT_EQ(client.state(), r.state);
        in.input.append_bytes(r.wire.data(), r.wire.size());
        EXPECT_EQ(expect_failure([&] { run_step(client, in, out); }), r.error);
    }

    // A list holding None among others is accepted and answered with None.
    client_handshake client;
    pipe_end in;
    stream_out_nb out;
    in.input.append_string("RFB 003.008\n");
    run_step(client, in, out);
    out.take_buffer();
    in.input.append_bytes("\x02\x02\x01", 3);
    run_step(client, in, out);
    EXPECT_EQ(out.buffer().to_string(), "\x01");

    // Without the disconnect flag any size passes.
    flag::testing::scoped_flag off(disconnect_flag, false);
    client_handshake lenient;
    pipe_end lin;
    const bytes steps[] = {
        vask_test::as_bytes("RFB 003.008\n"),
        {1, 1},
        {0, 0, 0, 0},
        {0, 0, 0, 0, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0, 0, 0, 0, 0}};
    bool done = false;
    for (const bytes& b : steps) {
        lin.input.append_bytes(b.data(), b.size());
        // Only the last result counts: it is true when the 0 x 0 ServerInit has completed the
        // handshake.
        done = run_step(lenient, lin, out);
    }
    EXPECT_TRUE(done);
}
