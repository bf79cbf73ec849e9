/*
 * Writes values onto the end of a packet and reads them back off the end, so pops must run in the
 * reverse order of the pushes. An integer is its magnitude, without leading zero bytes, followed
 * by a count byte; strings and nested buffers are their content followed by their length as such
 * an integer. No type is recorded, so reader and writer must agree on the sequence. The same
 * encoding serves a netbuf and a std::string, but a failed pop leaves the string unchanged, while
 * a netbuf may already have lost the bytes read.
 */
#include "foundation/io/packet.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>

#include "foundation/base/checked.h"
#include "foundation/base/exception.h"
#include "foundation/io/netbuf.h"

namespace {

constexpr char bool_true = 'T';
constexpr char bool_false = 'F';
// Free for the sign because a count never exceeds 8.
constexpr uint8_t negative_flag = 0x80;
// Up to eight magnitude bytes and the count byte.
constexpr std::size_t max_integer_bytes = 9;

[[noreturn]] void raise_parse_error() {
    throw tarq::exception("error parsing packet");
}
[[noreturn]] void raise_too_big() {
    throw tarq::exception("number too big to be stored in native variable");
}

// The magnitude, least significant byte first, then the count byte.
std::size_t encode_integer(uint64_t magnitude, bool negative, uint8_t* out) {
    std::size_t n = 0;
    // Zero writes no magnitude bytes, only a count byte of 0. 300 becomes 2C 01 02, and -1 becomes
    // 01 81.
    for (; magnitude != 0; magnitude >>= 8)
        out[n++] = static_cast<uint8_t>(magnitude & 0xFF);
    out[n] = static_cast<uint8_t>(n | (negative ? negative_flag : 0));
    return n + 1;
}

template <class T> std::size_t encode(T v, uint8_t* out) {
    if constexpr (std::is_signed_v<T>) {
        // Unsigned negation: the most negative value gives 2^31 or 2^63.
        const uint64_t magnitude =
            v < 0 ? uint64_t{0} - static_cast<uint64_t>(static_cast<int64_t>(v))
                  : static_cast<uint64_t>(v);
        return encode_integer(magnitude, v < 0, out);
    } else {
        return encode_integer(v, false, out);
    }
}

// The count named by a count byte; for signed reads bit 7 is the sign.
template <class T> unsigned count_of(uint8_t count_byte, bool& negative) {
    // For an unsigned T the sign bit stays in the count, so a negative value's 0x81 reads as 129
    // and check_count refuses it.
    negative = std::is_signed_v<T> && (count_byte & negative_flag);
    return std::is_signed_v<T> ? (count_byte & ~negative_flag) : count_byte;
}

// The checks in the order the format gives them: the packet must hold the bytes,
// then they must fit the type.
template <class T> void check_count(unsigned count, std::size_t remaining) {
    if (!tarq::checked::fits(count, remaining)) raise_parse_error();
    // Compares the bytes used, not the type that was pushed: a 64-bit 5 takes one byte and can be
    // popped as an int32_t.
    if (count > sizeof(T)) raise_too_big();
}

uint64_t read_le(const uint8_t* bytes, unsigned count) {
    uint64_t v = 0;
    // Starts at the last, most significant byte: 2C 01 gives 0x01, then 0x012C, which is 300.
    for (unsigned i = count; i-- > 0;)
        v = (v << 8) | bytes[i];
    return v;
}

template <class T> T finish(uint64_t magnitude, bool negative) {
    if constexpr (std::is_signed_v<T>) {
        constexpr uint64_t top = uint64_t{1} << (sizeof(T) * 8 - 1);
        if (negative) {
            // A negative zero is refused, since encode never produces it. For int32_t the
            // magnitude may reach 2^31 here, but must stay below it for a positive value.
            if (magnitude == 0 || magnitude > top) raise_too_big();
            // Subtracting 1 before the negation and again after it avoids overflow: 2^63 becomes
            // -(2^63 - 1) - 1.
            return static_cast<T>(-static_cast<int64_t>(magnitude - 1) - 1);
        }
        if (magnitude >= top) raise_too_big();
        return static_cast<T>(magnitude);
    } else {
        return static_cast<T>(magnitude); // the count check bounds it to the type
    }
}

template <class T> void push_nb(netbuf& p, T v) {
    uint8_t bytes[max_integer_bytes];
    p.append_bytes(bytes, encode(v, bytes));
}

template <class T> void push_str(std::string& p, T v) {
    uint8_t bytes[max_integer_bytes];
    p.append(reinterpret_cast<const char*>(bytes), encode(v, bytes));
}

// Reads the tail once and removes what was read: the count byte even when the
// count is refused, the value bytes too when only the sign check fails.
template <class T> T pop_nb(netbuf& p) {
    const std::size_t size = p.size();
    if (size == 0) raise_parse_error();
    uint8_t tail[max_integer_bytes];
    const std::size_t n = std::min(size, max_integer_bytes);
    // Copies without consuming, from the end, so the count byte is at tail[n - 1]. Nine bytes are
    // always enough, as a count above 8 does not get past check_count.
    netbuf_fn_table::installed().copy_out(p.handle(), tail, static_cast<int32_t>(n), 0, 1);
    bool negative = false;
    const unsigned count = count_of<T>(tail[n - 1], negative);
    try {
        check_count<T>(count, size - 1);
    } catch (...) {
        p.drop_back(1);
        throw;
    }
    p.drop_back(1 + count);
    return finish<T>(read_le(tail + (n - 1 - count), count), negative);
}

// Reads the integer ending at `end` without changing the string; returns where it starts.
template <class T> std::size_t peek_str(const std::string& p, std::size_t end, T& out) {
    if (end == 0) raise_parse_error();
    bool negative = false;
    const unsigned count = count_of<T>(static_cast<uint8_t>(p[end - 1]), negative);
    check_count<T>(count, end - 1);
    const std::size_t start = end - 1 - count;
    out = finish<T>(read_le(reinterpret_cast<const uint8_t*>(p.data()) + start, count), negative);
    return start;
}

template <class T> void pop_str(std::string& p, T& out) {
    T v{};
    // peek_str throws before resize runs, so a refused value leaves both the string and out
    // untouched.
    p.resize(peek_str(p, p.size(), v));
    out = v;
}

bool bool_of(char c) {
    if (c == bool_true) return true;
    if (c == bool_false) return false;
    raise_parse_error();
}

} // namespace

namespace netbuf_packet {

void push_bool(netbuf& p, bool v) {
    p.push_byte(static_cast<uint8_t>(v ? bool_true : bool_false));
}
void push_int32(netbuf& p, int32_t v) {
    push_nb(p, v);
}
void push_uint32(netbuf& p, uint32_t v) {
    push_nb(p, v);
}
void push_int64(netbuf& p, int64_t v) {
    push_nb(p, v);
}
void push_ulong(netbuf& p, uint64_t v) {
    push_nb(p, v);
}

void push_string(netbuf& p, std::string_view s) {
    // The content goes first so that a reader coming from the end meets the length before it: "ab"
    // becomes 61 62 02 01.
    p.append_string(s);
    push_nb<uint64_t>(p, s.size());
}

void push_cstr(netbuf& p, const char* s) {
    // A null pointer is written as an empty string, and the reader cannot tell the two apart.
    push_string(p, s ? std::string_view(s) : std::string_view());
}

void push_netbuf(netbuf& p, const netbuf& other) {
    const auto n = static_cast<int32_t>(other.size());
    p.append(other);
    push_nb(p, n);
}

void pop_bool(netbuf& p, bool& out) {
    if (p.empty()) raise_parse_error();
    char c = 0;
    // The byte is removed before it is checked, so it is gone even when bool_of refuses it.
    p.pop_back_bytes(&c, 1);
    out = bool_of(c);
}

void pop_int32(netbuf& p, int32_t& out) {
    out = pop_nb<int32_t>(p);
}
void pop_uint32(netbuf& p, uint32_t& out) {
    out = pop_nb<uint32_t>(p);
}
void pop_int64(netbuf& p, int64_t& out) {
    out = pop_nb<int64_t>(p);
}
void pop_ulong(netbuf& p, uint64_t& out) {
    out = pop_nb<uint64_t>(p);
}

void pop_string(netbuf& p, std::string& out) {
    const uint64_t length = pop_nb<uint64_t>(p);
    // Checked before the string is sized, so a damaged length cannot cause a huge allocation. By
    // now the length integer has been removed from p.
    if (!tarq::checked::fits(length, p.size())) raise_parse_error();
    std::string s(static_cast<std::size_t>(length), '\0');
    p.pop_back_bytes(s.data(), s.size());
    out.swap(s);
}

void pop_netbuf(netbuf& p, netbuf& out) {
    const int32_t length = pop_nb<int32_t>(p);
    if (length < 0 || !tarq::checked::fits(static_cast<uint64_t>(length), p.size()))
        raise_parse_error();
    const auto n = static_cast<std::size_t>(length);
    // The slice must be taken while the bytes are still in p; out is replaced only after every
    // step has succeeded.
    netbuf slice = netbuf::slice(p, p.size() - n, n);
    p.drop_back(n);
    out.move_assign(slice);
}

} // namespace netbuf_packet

namespace string_packet {

void push_bool(std::string& p, bool v) {
    p.push_back(v ? bool_true : bool_false);
}
void push_int32(std::string& p, int32_t v) {
    push_str(p, v);
}
void push_uint32(std::string& p, uint32_t v) {
    push_str(p, v);
}
void push_int64(std::string& p, int64_t v) {
    push_str(p, v);
}
void push_ulong(std::string& p, uint64_t v) {
    push_str(p, v);
}

void push_string(std::string& p, std::string_view s) {
    p.append(s);
    push_str<uint64_t>(p, s.size());
}

void push_cstr(std::string& p, const char* s) {
    push_string(p, s ? std::string_view(s) : std::string_view());
}

void pop_bool(std::string& p, bool& out) {
    if (p.empty()) raise_parse_error();
    // Checks the byte before removing it, so a refused one stays in the string.
    out = bool_of(p.back());
    p.pop_back();
}

void pop_int32(std::string& p, int32_t& out) {
    pop_str(p, out);
}
void pop_int64(std::string& p, int64_t& out) {
    pop_str(p, out);
}
void pop_ulong(std::string& p, uint64_t& out) {
    pop_str(p, out);
}

void pop_string(std::string& p, std::string& out) {
    uint64_t length = 0;
    const std::size_t start = peek_str(p, p.size(), length);
    // Only the bytes before the length integer can be content. For 61 62 02 01, start is 2 and
    // length 2, so begin is 0. The string is cut only after out has its copy, and one resize
    // removes content and length together.
    if (!tarq::checked::fits(length, start)) raise_parse_error();
    const std::size_t begin = start - static_cast<std::size_t>(length);
    out.assign(p, begin, static_cast<std::size_t>(length));
    p.resize(begin);
}

} // namespace string_packet
