/*
 * Reads one viewer message per call: the type byte selects a case, which parses the body into a
 * local and makes a single handler call. Nothing is kept between calls except the handler
 * reference, so the handler must outlive the reader. Exceptions from parsing or from the handler
 * go straight to the caller.
 */
#include "codec/server/client_msg_reader.h"

#include "codec/common/messages.h"
#include "codec/server/client_msg_handler.h"
#include "foundation/base/exception.h"
#include "foundation/log/log.h"

namespace vask {

namespace {

constexpr tarq::log_ctx encoder_log("vask_encoder");

} // namespace

void client_msg_reader::read_message(stream_in& in) {
    in.set_compact(false);
    const uint8_t type = in.read_u8();
    switch (type) {
    case msg_set_pixel_format: {
        // Here and in the cases below, the handler gets a reference to a local that ends with the
        // call, so it must copy what it wants to keep.
        PixelFormat pf;
        read_set_pixel_format(in, pf);
        return handler_.on_set_pixel_format(pf);
    }
    case msg_set_encodings: {
        std::vector<int32_t> list;
        read_set_encodings(in, list);
        return handler_.on_set_encodings(list);
    }
    case msg_update_request: {
        update_request request;
        read_update_request(in, request);
        return handler_.on_update_request(request);
    }
    case msg_key_event: {
        key_event event;
        read_key_event(in, event);
        return handler_.on_key_event(event);
    }
    case msg_pointer_event: {
        pointer_event event;
        read_pointer_event(in, event);
        return handler_.on_pointer_event(event);
    }
    case msg_client_cut_text: {
        std::string text;
        uint8_t flags = 0;
        read_cut_text(in, text, flags);
        return handler_.on_cut_text(text, flags);
    }
    // The type byte says nothing about the length of an unknown body, so the next message could
    // not be found by skipping.
    default:
        TARQ_LOG(encoder_log, "unsupported message type: %1%", static_cast<uint32_t>(type));
        throw tarq::exception("unsupported message type");
    }
}

} // namespace vask
