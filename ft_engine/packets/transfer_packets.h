// Transfer packets on the wire: writers build a whole packet (fields, then the
// trailer [string id][int64 type]); readers take the fields of a packet whose
// trailer the dispatcher already popped. Readers raise the codec's
// "error parsing packet" where a required value is missing; meaning belongs to
// the transfer that calls them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/io/netbuf.h"

namespace ft_impl {

enum packet_type : int64_t {
    packet_start = 0,
    packet_file_header = 1,
    packet_data = 2,
    packet_ack_abort = 3,
    packet_option = 4,
    packet_digest_reply = 5,
    packet_notification = 60,
};

bool is_packet_type(int64_t type);

// The largest data packet a sender builds: 2,048 reads of the largest chunk.
inline constexpr int64_t max_chunk_size = 16384;
inline constexpr int64_t max_chunks_per_packet = 2048;
inline constexpr int64_t max_data_length = max_chunks_per_packet * max_chunk_size;

// Folders count this much towards a transfer's total size.
inline constexpr uint64_t folder_size_units = 100;

// A new transfer id: the transfer's number, then a random number of 20
// digits. Unique in the process by the number; it shows no address.
std::string make_transfer_id(uint32_t number);

// --- trailer -------------------------------------------------------------

void push_trailer(netbuf& packet, const std::string& id, int64_t type);
// Type first, then id; raises when either is unreadable.
void pop_trailer(netbuf& packet, int64_t& type, std::string& id);

// --- type 0, start -------------------------------------------------------

struct start_fields {
    std::string request_key;     // event group key of a file-manager transfer
    bool remote_dialogs = false; // the sender's questions are shown on the peer
    std::string destination;     // empty: the receiver chooses
    int32_t transfer_type = 0;   // 0 plain, 1 synchronisation, 2 file manager
    uint64_t total_size = 0;
};

// with_destination: the destination-and-status flag at the writer, which adds
// the request key, remote dialogs, destination and transfer type.
netbuf make_start(const std::string& id, const start_fields& fields, bool with_destination);

struct start_read {
    start_fields fields;
    bool remote_dialogs_read = false; // the bit was on the wire
    bool all_optional_read = false;   // every destination-and-status field was read
};
// Raises only when the total size is unreadable; the rest keeps its defaults
// where missing. transfer_type is not range-checked here.
start_read read_start(netbuf& rest, bool with_destination);

// The receiver's own remote-dialogs bit: the negation of the sender's. With
// fix_cancel_logging an unread bit counts as false; without it the bit is set
// only when all optional fields were read.
bool receiver_remote_dialogs(const start_read& read, bool fix_cancel_logging);

// --- type 1, file header -------------------------------------------------

// The record of a synchronisation header (rows 1 to 3); absent otherwise.
struct sync_header_fields {
    bool is_folder = false;
    int64_t change_time = 0;
    int64_t modification_time = 0;
};

// relative_path is sent as given: convert it with to_wire_path first.
netbuf make_file_header(const std::string& id, const std::optional<sync_header_fields>& sync,
                        uint64_t size, bool is_file, const std::string& relative_path);

struct file_header_read {
    bool is_file = false;
    std::string relative_path; // as on the wire: convert with from_wire_path
    netbuf remaining;          // size, then the sync rows when present
};
file_header_read read_file_header(netbuf& rest);

// Reads the remaining header the receiver kept: size, then (synchronisation
// only) modification time, change time and folder flag.
struct remaining_header {
    uint64_t size = 0;
    std::optional<sync_header_fields> sync;
};
remaining_header read_remaining_header(const netbuf& remaining);

// Peers without RPC version 2 separate path components with backslashes.
std::string to_wire_path(const std::string& path, bool peer_has_rpc_v2);
std::string from_wire_path(const std::string& path, bool peer_has_rpc_v2);

// --- type 2, data --------------------------------------------------------

inline constexpr const char* compressed_tag = "z";

struct data_fields {
    bool ack_request = false;
    bool compressed = false;         // tag "z"; zip mode only
    int32_t uncompressed_length = 0; // zip mode only
    netbuf payload;
    std::optional<uint64_t> sequence; // read only in zip mode with bytes left
    std::optional<uint32_t> crc;
};

// zip: the session's zip bit. The [crc, sequence] block is always written;
// the tag and uncompressed length only with zip.
netbuf make_data(const std::string& id, const data_fields& fields, uint32_t crc, uint64_t sequence,
                 bool zip);
// make_data in two steps, for a sender that decides on the acknowledgement
// request from the length before it: the fields up to the request bool, then
// the bool and the trailer.
netbuf make_data_fields(const data_fields& fields, uint32_t crc, uint64_t sequence, bool zip);
void finish_data(netbuf& packet, const std::string& id, bool ack_request);

enum class data_check {
    ok,
    too_long,  // declared or payload length beyond max_data_length
    malformed, // negative length, unknown tag, or raw payload not of the declared length
};
// Raises on a malformed packet; a length outside the limit is answered, not
// raised, so the caller aborts with reason 10.
[[nodiscard]] data_check read_data(netbuf& rest, bool zip, data_fields& out);

// --- type 3, acknowledge or abort ----------------------------------------

netbuf make_ack_abort(const std::string& id, int64_t reason, const netbuf* payload);
// The reason; raises when unreadable.
int64_t read_reason(netbuf& rest);
// The u64 payload of reasons 20 and 21; all bits set when missing or unreadable.
uint64_t read_offset(netbuf& rest);
// The text of an abort, when the reader's expand-stop-reason flag is on and
// bytes are left; empty otherwise or when unreadable.
std::string read_abort_text(netbuf& rest, bool expand_stop_reason);
// A payload carrying one text.
netbuf abort_text_payload(const std::string& text);

// --- type 4, option ------------------------------------------------------

inline constexpr const char* option_pause = "pause";
inline constexpr const char* option_limit_bps = "limit_bps";

netbuf make_option_pause(const std::string& id, bool paused);
netbuf make_option_limit(const std::string& id, int64_t limit_bps);

struct option_read {
    std::string name; // other names are ignored by the receiver
    bool paused = false;
    int64_t limit_bps = 0;
};
option_read read_option(netbuf& rest);

// --- type 5, digest reply ------------------------------------------------

netbuf make_digest_reply(const std::string& id, uint64_t length, const std::string& md5_text);
// The digest only; the length is left unread.
std::string read_digest_reply(netbuf& rest);

// --- type 60, notification -----------------------------------------------

enum notification_status : int64_t {
    notification_files_saved = 1,
    notification_cancelled = 2,
};

// own_cancel is written only with fix_cancel_logging.
netbuf make_notification(const std::string& id, int64_t status, bool own_cancel,
                         bool fix_cancel_logging);

struct notification_read {
    int64_t status = 0;
    std::optional<bool> own_cancel; // status 2 with fix_cancel_logging, when present
};
notification_read read_notification(netbuf& rest, bool fix_cancel_logging);

} // namespace ft_impl
