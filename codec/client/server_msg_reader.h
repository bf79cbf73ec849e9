// The wire side of the server messages: after the handshake, read_message
// reads one message and read_rect one rectangle of the update under way, and
// each hands what it read to a server_msg_handler. Which of the two comes
// next is the caller's to track (the handler hears of every update's count
// and decides when it ends). A unit that is not all there throws
// vask::incomplete; counts and lengths are bounded before they size anything.
#pragma once

#include "codec/common/rect.h"

namespace vask {

class server_msg_handler;
class stream_in;

class server_msg_reader {
  public:
    explicit server_msg_reader(server_msg_handler& handler) : handler_(handler) {}

    // Whether compact numbers were negotiated (version 3.9).
    void set_negotiated(bool compact) { negotiated_ = compact; }
    // An unknown type throws "unknown message".
    void read_message(stream_in& in);
    // An encoding this end does not know throws "unsupported encoding type".
    void read_rect(stream_in& in);
    // Whether the current update carries compact numbers.
    bool compact() const { return compact_; }

  private:
    void read_back_buffer(stream_in& in, const Rect& r);
    void read_region_streams(stream_in& in);
    void read_keyboard_state(stream_in& in);
    void read_accepted_encodings(stream_in& in);

    server_msg_handler& handler_;
    bool negotiated_ = false;
    bool compact_ = false;
};

} // namespace vask
