/*
 * Computes MD5 text for file ranges and for buffers in memory, and uses it to decide how a partly
 * received file goes on. Both kinds pass through the same hex encoding, so digests compare as
 * plain strings.
 */
#include "ft_engine/resume/file_digest.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>

#include "foundation/base/exception.h"
#include "foundation/crypto/md5.h"
#include "foundation/io/netbuf.h"
#include "foundation/text/hex.h"

namespace ft_impl {

std::string md5_of_range(int fd, uint64_t from, uint64_t to) {
    xstd::md5 md5;
    const std::unique_ptr<char[]> block(new char[digest_read_block]);
    for (uint64_t at = from; at < to;) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<uint64_t>(to - at, digest_read_block));
        const ssize_t got = ::pread(fd, block.get(), want, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw tarq::exception::error_from_errno("pread", "md5_of_range");
        // The end of the file ends the loop, so digest_matches can pass UINT64_MAX to hash
        // everything.
        if (got == 0) break;
        md5.update(block.get(), static_cast<std::size_t>(got));
        at += static_cast<uint64_t>(got);
    }
    return xstd::hex::encode(md5.final());
}

std::string md5_of(const netbuf& bytes) {
    xstd::md5 md5;
    xstd::crypto_hash_common::update_netbuf(md5, bytes);
    return xstd::hex::encode(md5.final());
}

bool digest_matches(int fd, const netbuf& held, const std::string& sender_md5) {
    // Empty held data has to be skipped: two digests of nothing are equal and would look like a
    // restart.
    if (!held.empty() && md5_of_range(fd, 0, held.size()) == md5_of(held)) return false;
    return md5_of_range(fd, 0, UINT64_MAX) == sender_md5;
}

netbuf held_beyond(const netbuf& held, uint64_t part_size) {
    // Guards the unsigned subtraction below. With 100 bytes held and a part of 60, the last 40 are
    // returned.
    if (held.size() <= part_size) return netbuf();
    return netbuf::slice(held, static_cast<std::size_t>(part_size), held.size() - part_size);
}

} // namespace ft_impl
