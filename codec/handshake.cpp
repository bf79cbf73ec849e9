/*
 * Runs both ends of the connection setup as small state machines: a step call reads one unit from
 * the peer, writes the reply if there is one, and moves state_ on. The server speaks first through
 * start; after that the two ends alternate, each answering what the other just wrote. state_
 * changes only after a step's reads have succeeded, so a read that throws leaves the same step to
 * be run again. Each end works out compact_ from the version the client answers with, which keeps
 * the two in agreement.
 */
#include "codec/handshake.h"

#include <algorithm>

#include "flags/static_item.h"
#include "foundation/base/exception.h"
#include "foundation/log/log.h"

namespace vask {

namespace {

const flag::static_item
    disconnect_on_error("2024-03-19 LIB-1445 disconnect stream on internal error", true);

constexpr tarq::log_ctx server_log("vask_encoder");
constexpr tarq::log_ctx client_log("vask_decoder");

constexpr int32_t own_major = 3;
constexpr int32_t own_minor = 9;
constexpr uint32_t security_ok = 0;
constexpr uint32_t security_failed = 1;
constexpr uint8_t client_init_shared = 1;
constexpr uint32_t max_framebuffer_side = 65534;

} // namespace

// The major number decides first: 3.6 is refused, 3.7 passes, and 4.0 passes whatever its minor.
// With the flag on, 10.0 and 3.100 are refused as well.
bool version_acceptable(int32_t major, int32_t minor) {
    if (!(major > 3 || (major == 3 && minor > 6))) return false;
    // The casts turn a negative minor into a huge value, so 4 with minor -1, which passes the test
    // above, is refused here.
    if (disconnect_on_error.enabled())
        return static_cast<uint32_t>(major) >= 1 && static_cast<uint32_t>(major) <= 9 &&
               static_cast<uint32_t>(minor) <= 99;
    return true;
}

// Must run before the first step: state 0 has no case in step and ends in its default branch.
void server_handshake::start(stream_out& out) {
    write_version(out, own_major, own_minor);
    state_ = 1;
}

bool server_handshake::step(stream_in& in, stream_out& out) {
    switch (state_) {
    case 1: {
        int32_t major, minor;
        read_version(in, major, minor);
        TARQ_LOG(server_log, "client wants %1%,%2%", major, minor);
        if (major == -1 || minor == -1) {
            TARQ_LOG(server_log, "protocol init string not valid");
            throw tarq::exception("invalid protocol string");
        }
        write_security_types(out, {security_none});
        TARQ_LOG(server_log, "security type OK");
        compact_ = version_compact(major, minor);
        state_ = 2;
        return false;
    }
    case 2:
        if (in.read_u8() != security_none) {
            // Written before the throw, so the refusal and its reason are already in the output
            // when the exception leaves.
            write_security_result(out, security_failed, "invalid authentication type!");
            TARQ_LOG(server_log, "invalid authentication type failed");
            throw tarq::exception("invalid authentication string");
        }
        write_security_result(out, security_ok);
        TARQ_LOG(server_log, "handshake successful");
        state_ = 3;
        return false;
    case 3:
        shared_ = in.read_u8() != 0;
        state_ = 4;
        return true;
    // Reached in state 0, when start was not called, and in state 4, when the handshake is already
    // over.
    default:
        TARQ_LOG(server_log, "invalid init state.");
        tarq::raise_error_in("received_");
    }
}

bool client_handshake::step(stream_in& in, stream_out& out) {
    switch (state_) {
    case 0: {
        int32_t major, minor;
        read_version(in, major, minor);
        if (major == -1 || minor == -1) {
            TARQ_LOG(client_log, "invalid init string");
            throw tarq::exception("invalid init string");
        }
        TARQ_LOG(client_log, "Server Protocol %1%.%2%", major, minor);
        if (!version_acceptable(major, minor)) throw tarq::exception("unsupported protocol");
        // The answer never exceeds 3.9 or the server's own version: an offer of 3.8 is answered
        // with 3.8, 3.12 with 3.9, and 4.0 with 3.9.
        const int32_t answer_major = major > 3 ? own_major : 3;
        const int32_t answer_minor = major > 3 ? own_minor : std::min(minor, own_minor);
        write_version(out, answer_major, answer_minor);
        // Taken from the answer, not from the server's offer, because the answer is what the
        // server bases its own flag on.
        compact_ = version_compact(answer_major, answer_minor);
        state_ = 1;
        return false;
    }
    case 1: {
        std::vector<uint8_t> types;
        read_security_types(in, types);
        TARQ_LOG(client_log, "authCount=%1%", static_cast<uint32_t>(types.size()));
        if (types.empty()) throw tarq::exception("no auth scheme");
        if (std::find(types.begin(), types.end(), security_none) == types.end())
            throw tarq::exception("unsupported auth scheme");
        TARQ_LOG(client_log, "valid auth=%1%", static_cast<uint32_t>(security_none));
        out.write_u8(security_none);
        state_ = 2;
        return false;
    }
    case 2: {
        const uint32_t result = in.read_u32();
        TARQ_LOG(client_log, "authResult=%1%", result);
        if (result != security_ok) throw tarq::exception("invalid authResult");
        out.write_u8(client_init_shared);
        state_ = 3;
        return false;
    }
    case 3: {
        server_init init;
        read_server_init(in, init);
        TARQ_LOG(client_log, "server [%1%] initialization received", init.name);
        TARQ_LOG(client_log, "framebuffer size: %1%x%2%", init.width, init.height);
        if (disconnect_on_error.enabled() &&
            (init.width < 1 || init.width > max_framebuffer_side || init.height < 1 ||
             init.height > max_framebuffer_side))
            throw tarq::exception("invalid framebuffer size");
        // Stored only after the size check, so init() never shows values from a ServerInit that
        // was refused.
        init_ = std::move(init);
        state_ = 4;
        return true;
    }
    default:
        return true;
    }
}

} // namespace vask
