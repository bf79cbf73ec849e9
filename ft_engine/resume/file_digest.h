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

} // namespace ft_impl
