/*
 * Adds and removes the trailing tags that tell screen data from commands. The version picks one of
 * three forms: no tag, a basic tag, or a stream number with a tag. Both ends must use the same
 * modes, or the tags are not recognised.
 */
#include "desktop_plugin/session/channel_framing.h"

#include <cstring>

#include "foundation/io/netbuf.h"
#include "foundation/io/packet.h"

namespace desktop::framing {

namespace {
constexpr int32_t first_basic_version = 2;
constexpr int32_t first_framed_version = 10;
} // namespace

// Version 1 gets no mode, 2 to 9 only the basic channel, and 10 upwards all three. Since framing
// implies the basic channel, the other functions test rfb_framing first.
channel_modes modes_for_version(int32_t v) {
    channel_modes m;
    m.cmd_channel = m.rfb_framing = v >= first_framed_version;
    m.basic_channel = v >= first_basic_version;
    return m;
}

void frame_rfb(netbuf& data, bool rfb_framing, bool basic_channel, int32_t stream) {
    if (rfb_framing) {
        // The number goes in before the tag because unframe takes them off in reverse, tag first.
        netbuf_packet::push_int32(data, stream);
        netbuf_packet::push_string(data, rfb_tag);
    } else if (basic_channel) {
        netbuf_packet::push_string(data, basic_rfb_tag);
    }
}

void frame_command(netbuf& packet) {
    netbuf_packet::push_string(packet, command_tag);
}

netbuf forwarded_command(const netbuf& packet) {
    // The name is pushed onto a copy, as the caller's packet is const.
    netbuf tail(packet);
    netbuf_packet::push_string(tail, plugin_name);
    netbuf out;
    out.append_bytes(forward_prefix, std::strlen(forward_prefix));
    out.append(tail);
    return out;
}

// Without either mode the data is left untouched. Otherwise the tag is removed before it is
// compared, and an unknown one leaves the kind at its default. Commands are recognised only with
// framing on.
received unframe(netbuf& data, bool rfb_framing, bool basic_channel) {
    received r;
    if (!rfb_framing && !basic_channel) {
        r.kind = received::stream_bytes;
        return r;
    }
    std::string tag;
    netbuf_packet::pop_string(data, tag);
    if (rfb_framing) {
        if (tag == rfb_tag) {
            netbuf_packet::pop_int32(data, r.stream);
            r.kind = received::stream_bytes;
            r.has_id = true;
        } else if (tag == command_tag) {
            r.kind = received::command;
        }
    } else if (tag == basic_rfb_tag) {
        r.kind = received::stream_bytes;
    }
    return r;
}

} // namespace desktop::framing
