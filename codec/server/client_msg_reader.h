// The wire side of the client messages: reads one message after the
// handshake and hands its fields to a client_msg_handler. A message that is
// not all there throws vask::incomplete before the handler is called, so a
// retry from the message's first byte repeats nothing.
#pragma once

namespace vask {

class client_msg_handler;
class stream_in;

class client_msg_reader {
  public:
    explicit client_msg_reader(client_msg_handler& handler) : handler_(handler) {}

    // Client messages never carry compact numbers: the stream's flag is cleared
    // first. An unknown type throws "unsupported message type".
    void read_message(stream_in& in);

  private:
    client_msg_handler& handler_;
};

} // namespace vask
