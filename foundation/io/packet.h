// The packet codec: values pushed onto the end of a netbuf or a byte string and
// popped back from the end in reverse order. Integers are little-endian
// magnitude bytes without high zero bytes, then a count byte (bit 7 marks a
// negative signed value); strings and buffers are their bytes, then their length.
// Both forms give identical bytes. Failures are tarq::exception with the texts
// "error parsing packet" and "number too big to be stored in native variable".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class netbuf;

namespace netbuf_packet {

void push_bool(netbuf& p, bool v);
void push_int32(netbuf& p, int32_t v);
void push_uint32(netbuf& p, uint32_t v);
void push_int64(netbuf& p, int64_t v);
void push_ulong(netbuf& p, uint64_t v);
void push_string(netbuf& p, std::string_view s);
void push_cstr(netbuf& p, const char* s);
// Shares the other buffer's chunks.
void push_netbuf(netbuf& p, const netbuf& other);

// On failure the bytes read so far are already removed.
void pop_bool(netbuf& p, bool& out);
void pop_int32(netbuf& p, int32_t& out);
void pop_uint32(netbuf& p, uint32_t& out);
void pop_int64(netbuf& p, int64_t& out);
inline void pop_long(netbuf& p, int64_t& out) {
    pop_int64(p, out);
}
void pop_ulong(netbuf& p, uint64_t& out);
inline void pop_uint64(netbuf& p, uint64_t& out) {
    pop_ulong(p, out);
}
void pop_string(netbuf& p, std::string& out);
// The result shares the packet's chunks over the popped range.
void pop_netbuf(netbuf& p, netbuf& out);

} // namespace netbuf_packet

namespace string_packet {

void push_bool(std::string& p, bool v);
void push_int32(std::string& p, int32_t v);
void push_uint32(std::string& p, uint32_t v);
void push_int64(std::string& p, int64_t v);
void push_ulong(std::string& p, uint64_t v);
void push_string(std::string& p, std::string_view s);
void push_cstr(std::string& p, const char* s);

// On failure nothing is removed.
void pop_bool(std::string& p, bool& out);
void pop_int32(std::string& p, int32_t& out);
void pop_int64(std::string& p, int64_t& out);
void pop_ulong(std::string& p, uint64_t& out);
inline void pop_uint64(std::string& p, uint64_t& out) {
    pop_ulong(p, out);
}
void pop_string(std::string& p, std::string& out);

} // namespace string_packet
