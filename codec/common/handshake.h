// The two ends of the vask handshake: version, security type None, ClientInit
// and ServerInit. The encoder runs server_handshake, the decoder
// client_handshake. Each step parses one unit or throws vask::incomplete
// (then nothing changed and the step runs again once more bytes are there);
// protocol errors are tarq::exception. The caller flushes the output.
#pragma once

#include <cstdint>

#include "codec/common/messages.h"

namespace vask {

// The encoder's end. Besides 3.9 it speaks the standard exchanges to older
// viewers: 3.3 to 3.6 get the one security type named by the server, 3.7 a
// list without SecurityResult for None, 3.8 and later the list with it.
class server_handshake {
  public:
    enum state_t : uint32_t {
        state_idle = 0,
        state_version = 1,
        state_security = 2,
        state_client_init = 3,
        state_running = 4,
    };

    // Writes version 3.9 and expects the client's version.
    void start(stream_out& out);
    // One step of states 1 to 3. True once ClientInit is read: the caller
    // then writes ServerInit and calls init_sent.
    bool step(stream_in& in, stream_out& out);
    void init_sent() { state_ = state_running; }

    uint32_t state() const { return state_; }
    // Set when the client answered 3.9.
    bool compact() const { return compact_; }
    bool shared() const { return shared_; }

  private:
    void take_version(stream_in& in, stream_out& out);
    void take_security(stream_in& in, stream_out& out);

    uint32_t state_ = state_idle;
    int32_t client_major_ = 0;
    int32_t client_minor_ = 0;
    bool compact_ = false;
    bool shared_ = false;
};

// The decoder's end: accepts servers of 3.7 and later (see
// version_acceptable) and answers 3.7, 3.8 or 3.9.
class client_handshake {
  public:
    enum state_t : int32_t {
        state_version = 0,
        state_security = 1,
        state_security_result = 2,
        state_server_init = 3,
        state_done = 4,
    };

    // One step of states 0 to 3. True once ServerInit is read (state 4).
    bool step(stream_in& in, stream_out& out);

    int32_t state() const { return state_; }
    // Set when the answer was 3.9.
    bool compact() const { return compact_; }
    const server_init& init() const { return init_; }

  private:
    void take_version(stream_in& in, stream_out& out);
    void take_security(stream_in& in, stream_out& out);
    void take_security_result(stream_in& in, stream_out& out);
    void take_server_init(stream_in& in);

    int32_t state_ = state_version;
    bool compact_ = false;
    bool answered_3_7_ = false;
    server_init init_;
};

// Whether the server's protocol version can be spoken (3.7 and later; with
// "2024-03-19 LIB-1445 disconnect stream on internal error" also within 1..9.0..99).
bool version_acceptable(int32_t major, int32_t minor);

} // namespace vask
