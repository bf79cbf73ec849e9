// The MD5 digests by which a partly received file is resumed: computed
// through a descriptor its holder already has open, because the whole-file
// locks refuse a second open of a file that is being written, and closing a
// second descriptor of it would drop the holder's record lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class netbuf;

namespace ft_impl {

// Bytes per read, so that a digest never holds more than this in memory.
inline constexpr std::size_t digest_read_block = 262144;

// Lower-case hexadecimal MD5 of the bytes from `from` up to `to` (or the end
// of the file, when that comes first) of the file behind fd. Reads with
// pread: the descriptor's offset, and so any stream over it, stays where it
// was. Raises tarq::exception when a read fails.
std::string md5_of_range(int fd, uint64_t from, uint64_t to);

// The same text for bytes in memory.
std::string md5_of(const netbuf& bytes);

// The receiver's comparison of a file with the sender's digest (sender_md5,
// of the sender's file from where it had read to the length asked for). Data
// that arrived while the digest was awaited (held) and that equals the
// file's beginning means the sender started over: that is no match, and the
// file is rewritten from the held data. Otherwise the whole file counts.
[[nodiscard]] bool digest_matches(int fd, const netbuf& held, const std::string& sender_md5);

// The part of held that a matching part file of part_size bytes does not
// already hold: held began at the file's start.
netbuf held_beyond(const netbuf& held, uint64_t part_size);

} // namespace ft_impl
