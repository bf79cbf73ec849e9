/*
 * Builds and parses transfer packets in a netbuf that works like a stack: pushes append at the end
 * and pops take from the end, so each reader takes its fields in the reverse of the writer's push
 * order. A writer pushes its fields, then the id and type on top; on arrival pop_trailer takes
 * those two off, and the read function for that type goes on with the same buffer. Optional fields
 * are pushed first, so a reader that does not expect them can leave them at the bottom. Both ends
 * must agree on zip, because it changes the layout in between.
 */
#include "ft_engine/packets/transfer_packets.h"

#include <algorithm>
#include <limits>

#include "foundation/base/exception.h"
#include "foundation/io/packet.h"
#include "ft_engine/engine_random.h"

namespace ft_impl {

using namespace netbuf_packet;

namespace {

// Stands for "no offset", so a peer that really sends all 64 bits set looks the same as one that
// sends nothing.
constexpr uint64_t missing_offset = std::numeric_limits<uint64_t>::max();

// Takes the packet by value, so a writer can move its buffer in and return the result. Nothing may
// be pushed after this, or pop_trailer would read it as the type.
netbuf finish(netbuf packet, const std::string& id, int64_t type) {
    push_trailer(packet, id, type);
    return packet;
}

std::string replace_char(std::string s, char from, char to) {
    std::replace(s.begin(), s.end(), from, to);
    return s;
}

} // namespace

bool is_packet_type(int64_t type) {
    // The values are not contiguous: 0 to 5 and 60 pass, while 6 to 59 are refused, so a plain
    // range check would not do.
    switch (type) {
    case packet_start:
    case packet_file_header:
    case packet_data:
    case packet_ack_abort:
    case packet_option:
    case packet_digest_reply:
    case packet_notification:
        return true;
    default:
        return false;
    }
}

std::string make_transfer_id(uint32_t number) {
    // Fixed width, so that no two numbers run into each other's digits.
    std::string random = std::to_string(ft_engine::random_u64());
    // digits10 is 19 but the largest value has 20 digits, hence the + 1, which also keeps the
    // padding count from going below zero. Number 7 with random 42 gives "7", eighteen zeros, then
    // "42".
    random.insert(0, std::numeric_limits<uint64_t>::digits10 + 1 - random.size(), '0');
    return std::to_string(number) + random;
}

void push_trailer(netbuf& packet, const std::string& id, int64_t type) {
    push_string(packet, id);
    push_int64(packet, type);
}

void pop_trailer(netbuf& packet, int64_t& type, std::string& id) {
    pop_int64(packet, type);
    pop_string(packet, id);
}

// --- start

netbuf make_start(const std::string& id, const start_fields& f, bool with_destination) {
    netbuf p;
    // The optional block lies beneath the bool and the size, so a reader without it finds those
    // two on top and ignores the rest.
    if (with_destination) {
        push_string(p, f.request_key);
        push_bool(p, f.remote_dialogs);
        push_string(p, f.destination);
        push_int32(p, f.transfer_type);
    }
    push_bool(p, f.transfer_type == 1);
    push_ulong(p, f.total_size);
    return finish(std::move(p), id, packet_start);
}

start_read read_start(netbuf& rest, bool with_destination) {
    start_read r;
    pop_ulong(rest, r.fields.total_size);
    // Older senders stop after any of these; what is missing keeps its default.
    try {
        bool sync = false;
        pop_bool(rest, sync);
        // A first answer from the bool alone; the int32 below replaces it when present, which is
        // the only way type 2 gets through.
        r.fields.transfer_type = sync ? 1 : 0;
        if (!with_destination) return r;
        pop_int32(rest, r.fields.transfer_type);
        pop_string(rest, r.fields.destination);
        pop_bool(rest, r.fields.remote_dialogs);
        // Set before the request key is tried: a packet that ends here leaves this true and
        // all_optional_read false.
        r.remote_dialogs_read = true;
        pop_string(rest, r.fields.request_key);
        r.all_optional_read = true;
    } catch (const tarq::exception&) {
    }
    return r;
}

bool receiver_remote_dialogs(const start_read& read, bool fix_cancel_logging) {
    // If the packet ended after a dialogs bit of false, the first rule gives true and the second
    // false, because the request key was not read.
    if (fix_cancel_logging) return !(read.remote_dialogs_read && read.fields.remote_dialogs);
    return read.all_optional_read && !read.fields.remote_dialogs;
}

// --- file header

netbuf make_file_header(const std::string& id, const std::optional<sync_header_fields>& sync,
                        uint64_t size, bool is_file, const std::string& relative_path) {
    netbuf p;
    // Pushed in the order folder, change time, modification time, so that read_remaining_header
    // meets them reversed, after the size.
    if (sync) {
        push_int64(p, sync->is_folder ? 1 : 0);
        push_int64(p, sync->change_time);
        push_int64(p, sync->modification_time);
    }
    push_ulong(p, size);
    push_bool(p, is_file);
    push_string(p, relative_path);
    return finish(std::move(p), id, packet_file_header);
}

file_header_read read_file_header(netbuf& rest) {
    file_header_read r;
    pop_string(rest, r.relative_path);
    pop_bool(rest, r.is_file);
    // The size and any sync rows stay encoded here until read_remaining_header decodes them.
    r.remaining = rest;
    return r;
}

remaining_header read_remaining_header(const netbuf& remaining) {
    // Pops consume the buffer, so they work on a copy and the caller's header stays whole for
    // another read.
    netbuf p = remaining;
    remaining_header r;
    pop_ulong(p, r.size);
    // Nothing beneath the size means no sync record. If any bytes are left, all three rows must be
    // readable, or the pop raises.
    if (p.empty()) return r;
    sync_header_fields s;
    int64_t folder = 0;
    pop_int64(p, s.modification_time);
    pop_int64(p, s.change_time);
    pop_int64(p, folder);
    s.is_folder = (folder & 1) != 0; // only the lowest bit counts
    r.sync = s;
    return r;
}

std::string to_wire_path(const std::string& path, bool peer_has_rpc_v2) {
    return peer_has_rpc_v2 ? path : replace_char(path, '/', '\\');
}

std::string from_wire_path(const std::string& path, bool peer_has_rpc_v2) {
    return peer_has_rpc_v2 ? path : replace_char(path, '\\', '/');
}

// --- data

netbuf make_data(const std::string& id, const data_fields& f, uint32_t crc, uint64_t sequence,
                 bool zip) {
    netbuf p = make_data_fields(f, crc, sequence, zip);
    finish_data(p, id, f.ack_request);
    return p;
}

netbuf make_data_fields(const data_fields& f, uint32_t crc, uint64_t sequence, bool zip) {
    netbuf p;
    // The checksum and sequence go to the bottom, beneath the payload, so a reader can stop at the
    // payload without touching them.
    push_uint32(p, crc);
    push_ulong(p, sequence);
    push_netbuf(p, f.payload);
    if (zip) {
        push_int32(p, f.uncompressed_length);
        push_string(p, f.compressed ? compressed_tag : "");
    }
    return p;
}

void finish_data(netbuf& packet, const std::string& id, bool ack_request) {
    // On top of the fields, because read_data pops this bool before it looks at anything else.
    push_bool(packet, ack_request);
    push_trailer(packet, id, packet_data);
}

data_check read_data(netbuf& rest, bool zip, data_fields& out) {
    pop_bool(rest, out.ack_request);
    if (!zip) {
        // Without zip the sequence and checksum stay unread in rest, and out.sequence and out.crc
        // are not set.
        pop_netbuf(rest, out.payload);
        out.compressed = false;
        // Clamped so that a huge size does not turn negative in the cast; the verdict below uses
        // the real size.
        out.uncompressed_length = static_cast<int32_t>(
            std::min<std::size_t>(out.payload.size(), std::numeric_limits<int32_t>::max()));
        return out.payload.size() > static_cast<std::size_t>(max_data_length) ? data_check::too_long
                                                                              : data_check::ok;
    }
    std::string tag;
    pop_string(rest, tag);
    pop_int32(rest, out.uncompressed_length);
    pop_netbuf(rest, out.payload);
    if (!rest.empty()) {
        uint64_t sequence = 0;
        uint32_t crc = 0;
        pop_ulong(rest, sequence);
        pop_uint32(rest, crc);
        // Stored only after both pops succeeded, so a block cut in half raises and sets neither.
        out.sequence = sequence;
        out.crc = crc;
    }
    // The lengths and payload are already in out by now, so a caller may use them only when the
    // result is ok.
    if (tag != compressed_tag && !tag.empty()) return data_check::malformed;
    out.compressed = !tag.empty();
    // A compressed payload skips the size comparison at the end, so this test is what keeps a
    // negative length from being accepted.
    if (out.uncompressed_length < 0) return data_check::malformed;
    if (out.uncompressed_length > max_data_length ||
        out.payload.size() > static_cast<std::size_t>(max_data_length))
        return data_check::too_long;
    // Raw bytes must match exactly: 10 bytes declared as 12 are malformed. For compressed data the
    // length can only be checked by inflating.
    if (!out.compressed && out.payload.size() != static_cast<std::size_t>(out.uncompressed_length))
        return data_check::malformed;
    return data_check::ok;
}

// --- acknowledge or abort

netbuf make_ack_abort(const std::string& id, int64_t reason, const netbuf* payload) {
    netbuf p;
    // Beneath the reason, so that read_reason comes first and its code decides whether read_offset
    // or read_abort_text takes what is left.
    if (payload) p.append(*payload);
    push_int64(p, reason);
    return finish(std::move(p), id, packet_ack_abort);
}

int64_t read_reason(netbuf& rest) {
    int64_t reason = 0;
    pop_int64(rest, reason);
    return reason;
}

uint64_t read_offset(netbuf& rest) {
    if (rest.empty()) return missing_offset;
    try {
        uint64_t offset = 0;
        pop_ulong(rest, offset);
        return offset;
    } catch (const tarq::exception&) {
        return missing_offset;
    }
}

std::string read_abort_text(netbuf& rest, bool expand_stop_reason) {
    std::string text;
    if (!expand_stop_reason || rest.empty()) return text;
    try {
        pop_string(rest, text);
    } catch (const tarq::exception&) {
        // Makes the result empty whatever the failed pop left in text.
        text.clear();
    }
    return text;
}

netbuf abort_text_payload(const std::string& text) {
    netbuf p;
    push_string(p, text);
    return p;
}

// --- option

netbuf make_option_pause(const std::string& id, bool paused) {
    netbuf p;
    push_bool(p, paused);
    // The name goes above the value, since read_option needs it to know whether a bool or an int64
    // follows.
    push_string(p, option_pause);
    return finish(std::move(p), id, packet_option);
}

netbuf make_option_limit(const std::string& id, int64_t limit_bps) {
    netbuf p;
    push_int64(p, limit_bps);
    push_string(p, option_limit_bps);
    return finish(std::move(p), id, packet_option);
}

option_read read_option(netbuf& rest) {
    option_read r;
    pop_string(rest, r.name);
    // With an unknown name the value stays unread in rest and both defaults stand, so its type
    // does not matter.
    if (r.name == option_pause)
        pop_bool(rest, r.paused);
    else if (r.name == option_limit_bps)
        pop_int64(rest, r.limit_bps);
    return r;
}

// --- digest reply

netbuf make_digest_reply(const std::string& id, uint64_t length, const std::string& md5_text) {
    netbuf p;
    // Beneath the digest, where read_digest_reply can leave it.
    push_ulong(p, length);
    push_string(p, md5_text);
    return finish(std::move(p), id, packet_digest_reply);
}

std::string read_digest_reply(netbuf& rest) {
    std::string digest;
    pop_string(rest, digest);
    return digest;
}

// --- notification

netbuf make_notification(const std::string& id, int64_t status, bool own_cancel,
                         bool fix_cancel_logging) {
    netbuf p;
    // Beneath the status, so a reader that takes only the status is not disturbed by it.
    if (fix_cancel_logging) push_bool(p, own_cancel);
    push_int64(p, status);
    return finish(std::move(p), id, packet_notification);
}

notification_read read_notification(netbuf& rest, bool fix_cancel_logging) {
    notification_read r;
    pop_int64(rest, r.status);
    // Without this bool own_cancel stays empty, which tells "not said" apart from a sent false.
    if (r.status == notification_cancelled && fix_cancel_logging && !rest.empty()) {
        bool own = false;
        pop_bool(rest, own);
        r.own_cancel = own;
    }
    return r;
}

} // namespace ft_impl
