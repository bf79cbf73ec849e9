// The two ends of the vask handshake: version, security type None, ClientInit
// and ServerInit. Each step parses one unit or throws vask::incomplete (then
// nothing changed and the step runs again once more bytes are there);
// protocol errors are tarq::exception. The caller flushes the output.
#pragma once

#include <cstdint>

#include "codec/messages.h"

namespace vask {

// Whether the peer's protocol version can be spoken (3.7 and later; with
// "2024-03-19 LIB-1445 disconnect stream on internal error" also within 1..9.0..99).
bool version_acceptable(int32_t major, int32_t minor);

// Server (encoder) states: 1 version expected, 2 security type, 3 ClientInit, 4 messages.
class server_handshake {
  public:
    // Writes version 3.9 and expects the client's version.
    void start(stream_out& out);
    // One step of states 1 to 3. True once ClientInit is read: the state is
    // then 4 and the caller writes ServerInit.
    bool step(stream_in& in, stream_out& out);

    uint32_t state() const { return state_; }
    // Set when the client answered 3.9.
    bool compact() const { return compact_; }
    bool shared() const { return shared_; }

  private:
    uint32_t state_ = 0;
    bool compact_ = false;
    bool shared_ = false;
};

// Client (decoder) states: 0 version, 1 security list, 2 security result, 3 ServerInit, 4 messages.
class client_handshake {
  public:
    // One step of states 0 to 3. True once ServerInit is read (state 4).
    bool step(stream_in& in, stream_out& out);

    uint32_t state() const { return state_; }
    // Set when the answer was 3.9.
    bool compact() const { return compact_; }
    const server_init& init() const { return init_; }

  private:
    uint32_t state_ = 0;
    bool compact_ = false;
    server_init init_;
};

} // namespace vask
