// The packet types, reason codes and CRC-32 that the transfer object reads
// and writes (both engines must agree on them byte for byte).
#pragma once

#include <cstdint>
#include <string>

class netbuf;

namespace ft_impl {

enum packet_type : int64_t {
    packet_start = 0,
    packet_header = 1,
    packet_data = 2,
    packet_ack = 3,
    packet_option = 4,
    packet_digest = 5,
    packet_notification = 60,
};

enum reason : int64_t {
    reason_ok = 0,
    reason_invalid = 1,
    reason_user_abort = 2,
    reason_eot = 3,
    reason_cannot_create = 4,
    reason_cannot_read = 5,
    reason_cannot_mkdir = 6,
    reason_disabled = 7,
    reason_cannot_write = 10,
    reason_invalid_md5 = 11,
    reason_skip_file = 20,
    reason_get_md5 = 21,
};

// The text published as "code": the system's text below 22, else the number.
std::string reason_text(int64_t code);
// Neither an acknowledgement nor a continue or digest request.
constexpr bool is_abort(int64_t code) {
    return code != reason_ok && code != reason_skip_file && code != reason_get_md5;
}
constexpr bool is_error(int64_t code) {
    return is_abort(code) && code != reason_eot;
}

// Running CRC-32 (ISO 3309), kept finished; starts from 0 for each file.
uint32_t crc32_update(uint32_t crc, const netbuf& data);

} // namespace ft_impl
