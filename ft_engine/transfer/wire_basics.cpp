/*
 * Turns reason codes into the text published for them and runs a CRC-32 over the pieces of a
 * buffer. Neither function keeps state between calls: the caller holds the running CRC and passes
 * it back in for the next buffer.
 */
#include "ft_engine/transfer/wire_basics.h"

#include <zlib.h>

#include "foundation/io/netbuf.h"

namespace ft_impl {

std::string reason_text(int64_t code) {
    static const char* const texts[] = {"ok",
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
                                        "invalid_md5"};
    constexpr int64_t named = sizeof texts / sizeof texts[0];
    // The index is the code itself, so the table must stay in code order without gaps. For example
    // 10 gives "Unable to write file.", 20 falls through to "skip_file", and 15 or -1 come back as
    // their digits.
    if (code >= 0 && code < named) return texts[code];
    if (code == reason_skip_file) return "skip_file";
    if (code == reason_get_md5) return "get_md5";
    return std::to_string(code);
}

uint32_t crc32_update(uint32_t crc, const netbuf& data) {
    // zlib's crc32 keeps the value finished, as the peer does.
    uLong value = crc;
    // The buffer may lie in several pieces; feeding them in order gives the same value as one
    // contiguous run.
    for (netbuf::iterator it(data); it.valid(); it.next()) {
        uint8_t* bytes = nullptr;
        uint32_t n = 0;
        it.get(&bytes, &n);
        value = ::crc32(value, bytes, n);
    }
    return static_cast<uint32_t>(value);
}

} // namespace ft_impl
