/*
 * Maps a transfer's numeric reason codes to text through a table indexed by the code, so the order
 * of its entries matters.
 */
#include "ft_engine/packets/reason_codes.h"

#include <array>

namespace ft_impl {

namespace {

// Codes 12 to 19 were reserved with their own digits as text.
constexpr std::array<const char*, last_named_reason + 1> reason_texts = {
    "ok",
    "Invalid message was received.",
    "User aborted operation.",
    "eot",
    "Unable to create file.",
    "Unable to read file.",
    "Unable to create directory.",
    "File Transfer is disabled.",
    "notransfer",
    "allfull",
    "Unable to write file.",
    "invalid_md5",
    "12",
    "13",
    "14",
    "15",
    "16",
    "17",
    "18",
    "19",
    "skip_file",
    "get_md5",
};

} // namespace

// Codes outside the table, negative ones included, come back as digits: 20 gives "skip_file", -1
// gives "-1".
std::string reason_text(int64_t code) {
    if (code >= 0 && code <= last_named_reason) return reason_texts[static_cast<std::size_t>(code)];
    return std::to_string(code);
}

} // namespace ft_impl
