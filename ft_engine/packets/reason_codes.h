// The reason codes of acknowledge-or-abort packets and the texts that the
// engine publishes as a transfer's "code".
#pragma once

#include <cstdint>
#include <string>

namespace ft_impl {

enum reason : int64_t {
    reason_ok = 0,
    reason_invalid_message = 1,
    reason_user_aborted = 2,
    reason_eot = 3,
    reason_cannot_create_file = 4,
    reason_cannot_read_file = 5,
    reason_cannot_create_directory = 6,
    reason_transfer_disabled = 7,
    reason_notransfer = 8,
    reason_allfull = 9,
    reason_cannot_write_file = 10,
    reason_invalid_md5 = 11,
    reason_skip_file = 20, // continue: from an offset, or skip the rest of the file
    reason_get_md5 = 21,   // digest request
};

// Codes above this have no text of their own.
inline constexpr int64_t last_named_reason = reason_get_md5;

// The published text: the table's text up to 21, else the decimal number
// (negative codes included).
std::string reason_text(int64_t code);

// Everything but an acknowledgement, a continue and a digest request ends a transfer.
constexpr bool is_abort(int64_t code) {
    return code != reason_ok && code != reason_skip_file && code != reason_get_md5;
}
// The normal end of the item list is an abort but not an error.
constexpr bool is_error(int64_t code) {
    return is_abort(code) && code != reason_eot;
}

} // namespace ft_impl
