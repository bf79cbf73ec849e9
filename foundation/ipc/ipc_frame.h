// The local IPC frame: a 32-bit length in the machine's own byte order, then
// that many payload bytes, at most max_ipc_frame. Both ends refuse a longer
// frame, the reader before it allocates anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarq {

inline constexpr uint32_t max_ipc_frame = 0x100000;

// Loop until all n bytes moved; false on end of stream or error. Writes to a
// socket never raise SIGPIPE: a peer that went away is an error like any other.
bool read_full(int fd, void* buffer, std::size_t n);
bool write_full(int fd, const void* bytes, std::size_t n);

// One frame each, blocking. A refused length fails with errno EMSGSIZE.
bool read_ipc_frame(int fd, std::string& out);
bool write_ipc_frame(int fd, std::string_view payload);

// The same with a deadline on the relative clock (tarq::relative_time) for the
// whole frame, for sockets (blocking or not). Running past it fails with ETIMEDOUT.
bool read_ipc_frame(int fd, std::string& out, int64_t deadline);
bool write_ipc_frame(int fd, std::string_view payload, int64_t deadline);

} // namespace tarq
