/*
 * Runs the opening exchange of the protocol for both ends, as two state machines. Each step call
 * reads the peer's next message, writes the reply if there is one and moves to the next state,
 * until it returns true; unacceptable input throws. The server's start must come first, because
 * the client begins by reading the version it sends. The version the client answers decides which
 * later messages exist, so both ends must draw the same conclusions from it.
 */
#include "codec/common/handshake.h"

#include <algorithm>

#include "codec/common/flags.h"
#include "foundation/base/exception.h"
#include "foundation/log/log.h"

namespace vask {

namespace {

constexpr tarq::log_ctx server_log("vask_encoder");
constexpr tarq::log_ctx client_log("vask_decoder");

constexpr int32_t own_major = 3;
constexpr int32_t own_minor = 9;
constexpr int32_t minor_without_security_result = 7;
constexpr int32_t minor_with_security_result = 8;
constexpr uint32_t security_ok = 0;
constexpr uint32_t security_failed = 1;
// The 3.3 failure form: a security type of 0 followed by the reason.
constexpr uint32_t security_type_invalid = 0;
constexpr uint8_t client_init_shared = 1;

} // namespace

// Takes 3.7 and up, and with the flag off any major above 3. With the flag on, 4.100 and 10.0 are
// refused too; the unsigned casts make a negative minor fail the upper bound.
bool version_acceptable(int32_t major, int32_t minor) {
    if (!(major > 3 || (major == 3 && minor > 6))) return false;
    if (flags::disconnect_on_error.enabled())
        return static_cast<uint32_t>(major) >= 1 && static_cast<uint32_t>(major) <= 9 &&
               static_cast<uint32_t>(minor) <= 99;
    return true;
}

// ---- server ---------------------------------------------------------------------

void server_handshake::start(stream_out& out) {
    write_version(out, own_major, own_minor);
    state_ = state_version;
}

bool server_handshake::step(stream_in& in, stream_out& out) {
    switch (state_) {
    case state_version:
        take_version(in, out);
        return false;
    case state_security:
        take_security(in, out);
        return false;
    case state_client_init:
        // Any byte but 0 counts as shared. state_ does not advance here, so the caller must stop
        // at true: another step would read one more byte as this message.
        shared_ = in.read_u8() != 0;
        return true;
    default:
        TARQ_LOG(server_log, "invalid init state.");
        tarq::raise_error_in("received_");
    }
}

// Below 3.3 is refused with a 3.3 failure.
void server_handshake::take_version(stream_in& in, stream_out& out) {
    int32_t major, minor;
    vask::read_version(in, major, minor);
    TARQ_LOG(server_log, "client wants %1%,%2%", major, minor);
    if (major == -1 || minor == -1) {
        TARQ_LOG(server_log, "protocol init string not valid");
        throw tarq::exception("invalid protocol string");
    }
    client_major_ = major;
    client_minor_ = minor;
    // Only the major number is tested: 2.9 is refused here, while 3.0 goes on to the branch for
    // minors below 7. The refusal is written before the throw, so the reason is in the stream by
    // then.
    if (major < 3) {
        out.write_u32(security_type_invalid);
        write_string(out, "unsupported protocol version");
        throw tarq::exception("unsupported protocol version");
    }
    compact_ = version_compact(major, minor);
    // Here the server dictates the type as a 32-bit number and expects no choice back, so the
    // security state is skipped and ClientInit is the next message read.
    if (major == 3 && minor < minor_without_security_result) {
        out.write_u32(security_none);
        TARQ_LOG(server_log, "security type OK");
        state_ = state_client_init;
        return;
    }
    write_security_types(out, {security_none});
    TARQ_LOG(server_log, "security type OK");
    state_ = state_security;
}

void server_handshake::take_security(stream_in& in, stream_out& out) {
    const uint8_t type = in.read_u8();
    // An accepted type is confirmed from 3.8 on; 3.7 gets nothing, and 4.0 gets a result through
    // the major test despite its minor of 0.
    const bool with_result = client_major_ > 3 || client_minor_ >= minor_with_security_result;
    if (type != security_none) {
        // From 3.8 on the failure carries a reason; an older peer gets the bare 32-bit code.
        if (with_result)
            write_security_result(out, security_failed, "invalid authentication type!");
        else
            out.write_u32(security_failed);
        TARQ_LOG(server_log, "invalid authentication type failed");
        throw tarq::exception("invalid authentication string");
    }
    if (with_result) write_security_result(out, security_ok);
    TARQ_LOG(server_log, "handshake successful");
    state_ = state_client_init;
}

// ---- client ---------------------------------------------------------------------

bool client_handshake::step(stream_in& in, stream_out& out) {
    switch (state_) {
    case state_version:
        take_version(in, out);
        return false;
    case state_security:
        take_security(in, out);
        return false;
    case state_security_result:
        take_security_result(in, out);
        return false;
    case state_server_init:
        take_server_init(in);
        return true;
    default:
        // Once the handshake is done, further calls touch neither stream.
        return true;
    }
}

void client_handshake::take_version(stream_in& in, stream_out& out) {
    int32_t major, minor;
    vask::read_version(in, major, minor);
    if (major == -1 || minor == -1) {
        TARQ_LOG(client_log, "invalid init string");
        throw tarq::exception("invalid init string");
    }
    TARQ_LOG(client_log, "Server Protocol %1%.%2%", major, minor);
    if (!version_acceptable(major, minor)) throw tarq::exception("unsupported protocol");
    // Answers with the lower of the two versions: a server at 3.8 gets 3.8, while 3.12 and 4.1
    // both get 3.9.
    const int32_t answer_major = major > 3 ? own_major : 3;
    const int32_t answer_minor = major > 3 ? own_minor : std::min(minor, own_minor);
    write_version(out, answer_major, answer_minor);
    // Taken from the answer rather than the server's own version, since the server sets its
    // compact_ from the version it reads here.
    compact_ = version_compact(answer_major, answer_minor);
    answered_3_7_ = answer_minor == minor_without_security_result;
    state_ = state_security;
}

void client_handshake::take_security(stream_in& in, stream_out& out) {
    std::vector<uint8_t> types;
    read_security_types(in, types);
    TARQ_LOG(client_log, "authCount=%1%", static_cast<uint32_t>(types.size()));
    // An empty list gets its own error. Otherwise None may stand anywhere in the list, and it is
    // the type chosen whatever else is offered.
    if (types.empty()) throw tarq::exception("no auth scheme");
    if (std::find(types.begin(), types.end(), security_none) == types.end())
        throw tarq::exception("unsupported auth scheme");
    TARQ_LOG(client_log, "valid auth=%1%", static_cast<uint32_t>(security_none));
    out.write_u8(security_none);
    if (answered_3_7_) {
        // Version 3.7 sends no SecurityResult for None: ClientInit follows at once.
        out.write_u8(client_init_shared);
        state_ = state_server_init;
        return;
    }
    state_ = state_security_result;
}

void client_handshake::take_security_result(stream_in& in, stream_out& out) {
    const uint32_t result = in.read_u32();
    TARQ_LOG(client_log, "authResult=%1%", result);
    // The throw comes before ClientInit is written, so a refused client sends nothing more.
    if (result != security_ok) throw tarq::exception("invalid authResult");
    out.write_u8(client_init_shared);
    state_ = state_server_init;
}

void client_handshake::take_server_init(stream_in& in) {
    // Read into a local and moved to init_ only after the size check, so a throw leaves init_ and
    // state_ as they were.
    server_init init;
    vask::read_server_init(in, init); // the pixel format is validated by the reader
    TARQ_LOG(client_log, "server [%1%] initialization received", init.name);
    TARQ_LOG(client_log, "framebuffer size: %1%x%2%", init.width, init.height);
    // With the flag on, a width or height below 1 is refused outright; with it off,
    // framebuffer_size_allowed decides alone.
    if ((flags::disconnect_on_error.enabled() && (init.width < 1 || init.height < 1)) ||
        !framebuffer_size_allowed(init.width, init.height))
        throw tarq::exception("invalid framebuffer size");
    init_ = std::move(init);
    state_ = state_done;
}

} // namespace vask
