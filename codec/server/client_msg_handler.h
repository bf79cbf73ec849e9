// What the encoder makes of the viewer's messages once the handshake is done:
// client_msg_reader reads each message whole and then calls one of these.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vask {

struct PixelFormat;
struct update_request;
struct key_event;
struct pointer_event;

class client_msg_handler {
  public:
    virtual void on_set_pixel_format(const PixelFormat& pf) = 0;
    virtual void on_set_encodings(const std::vector<int32_t>& list) = 0;
    virtual void on_update_request(const update_request& request) = 0;
    virtual void on_key_event(const key_event& event) = 0;
    virtual void on_pointer_event(const pointer_event& event) = 0;
    // flags: cut_text_zipped when the text is zlib-compressed.
    virtual void on_cut_text(const std::string& text, uint8_t flags) = 0;

  protected:
    ~client_msg_handler() = default;
};

} // namespace vask
