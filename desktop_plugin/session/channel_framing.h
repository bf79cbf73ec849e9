// The bytes of the desktop connection: which channels a peer version gets,
// the tags in front of stream bytes and commands, and the buffer that asks
// the host to forward a command. Knows bytes only; the socket decides.
//
// Every buffer is a packet read from its end, so a tag is appended last.
#pragma once

#include <cstdint>
#include <string>

class netbuf;

namespace desktop::framing {

inline constexpr const char* rfb_tag = "r";         // stream id, then the RFB bytes
inline constexpr const char* command_tag = "c";     // a command packet
inline constexpr const char* basic_rfb_tag = "rfb"; // RFB bytes of the one stream
inline constexpr const char* forward_prefix = "fwd_cmd ";
inline constexpr const char* plugin_name = "desktop";
inline constexpr int32_t no_stream = -1;

struct channel_modes {
    bool basic_channel = false;
    bool cmd_channel = false;
    bool rfb_framing = false;
};

// Above 1 the tagged basic channel; above 9 also commands and per-stream framing.
channel_modes modes_for_version(int32_t peer_version);

// Tags RFB bytes of one stream for the peer; unchanged with neither channel.
void frame_rfb(netbuf& data, bool rfb_framing, bool basic_channel, int32_t stream);
// A command packet (ending with its name) for the "c" channel.
void frame_command(netbuf& packet);
// "fwd_cmd " + packet + "desktop": the host forwards it to the peer plug-in.
netbuf forwarded_command(const netbuf& packet);

// What a received buffer holds once its tags are taken off.
struct received {
    enum kind_t { stream_bytes, command, dropped } kind = dropped;
    int32_t stream = 0;  // stream_bytes: the id, or 0 when the peer sends no id
    bool has_id = false; // false: the peer's framing names no stream
};
// Pops the tags; a malformed buffer raises the packet error.
received unframe(netbuf& data, bool rfb_framing, bool basic_channel);

} // namespace desktop::framing
