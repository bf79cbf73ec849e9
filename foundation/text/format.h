// "%N%" message formatting: a run-time engine that parses the format on every
// use, and a packed engine driven by a descriptor built at compile time. Both
// give the same text for the same format and arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tarq {

// ---- to-string family -------------------------------------------------------
// (value, fill, width): fill 0 keeps the stream's space fill, width 0 sets none;
// otherwise the text is right-aligned in a field of `width` filled with `fill`.
std::string log_arg_int(int v, char fill = 0, uint8_t width = 0);
std::string format_u32(uint32_t v, char fill = 0, uint8_t width = 0);
std::string format_u64(uint64_t v, char fill = 0, uint8_t width = 0);
std::string format_u8(uint8_t v, char fill = 0, uint8_t width = 0); // as a number
std::string log_arg_str(const std::string& v, char fill = 0, uint8_t width = 0);
std::string log_arg_cstr(const char* v, char fill = 0, uint8_t width = 0); // null: "(null)"
std::string int_to_string(int v);
// Base 8 or 16 (lower case); any other base is decimal. Negative ints in bases
// 8 and 16 are their 32-bit two's complement. (width - length) fill characters
// go in front of the whole text, sign included: (-5, 10, '0', 4) gives "00-5".
std::string format_uint_base(uint32_t v, int base, char fill, int width);
std::string format_int_base(int v, int base, char fill, int width);
std::string int_to_hex(int v);

// The text of one log or message argument, by type (no fill, no width).
inline std::string arg_text(int v) {
    return log_arg_int(v);
}
inline std::string arg_text(unsigned v) {
    return format_u32(v);
}
inline std::string arg_text(long v) {
    return std::to_string(v);
}
inline std::string arg_text(unsigned long v) {
    return format_u64(v);
}
inline std::string arg_text(long long v) {
    return std::to_string(v);
}
inline std::string arg_text(unsigned long long v) {
    return format_u64(v);
}
inline std::string arg_text(unsigned char v) {
    return format_u8(v);
}
inline std::string arg_text(bool v) {
    return v ? "1" : "0";
}
inline std::string arg_text(const std::string& v) {
    return v;
}
inline std::string arg_text(std::string_view v) {
    return std::string(v);
}
inline std::string arg_text(const char* v) {
    return log_arg_cstr(v);
}

// ---- run-time engine --------------------------------------------------------
class log_format {
  public:
    explicit log_format(std::string_view format);
    // Fills every placeholder of the next argument number (1, 2, ...).
    void add_arg(const std::string& text);
    template <class T> log_format& arg(const T& v) {
        add_arg(arg_text(v));
        return *this;
    }
    std::string str() const;

  private:
    std::vector<std::string> pieces_;                 // literal, placeholder, ..., literal
    std::map<uint32_t, std::vector<uint32_t>> slots_; // argument number -> piece indexes
    uint32_t next_ = 0;
};

// ---- packed engine ----------------------------------------------------------
#pragma pack(push, 1)
struct packed_piece {
    uint8_t literal_len; // characters of text copied
    uint8_t info;        // low 3 bits: placeholder characters skipped; high 5 bits: argument
};
// The descriptor of one format: text, count, then `count` pieces (9 + 2n bytes).
template <std::size_t N> struct packed_format {
    const char* text;
    uint8_t count;
    packed_piece pieces[N == 0 ? 1 : N];
};
#pragma pack(pop)
static_assert(sizeof(packed_format<2>) == 9 + 2 * 2);

namespace detail {
struct packed_scan {
    std::size_t pieces = 0;
    bool ok = true;
};

// Walks the format as the run-time engine does and reports each piece through
// emit(literal_len, skip, arg). Only "%%" and "%N%" differ from the verbatim text.
template <class Emit> constexpr bool packed_walk(std::string_view f, Emit&& emit) {
    std::size_t lit_start = 0, i = 0;
    auto flush_literal = [&](std::size_t end, unsigned skip, unsigned arg) {
        std::size_t len = end - lit_start;
        while (len > 255) {
            emit(255, 0, 0);
            len -= 255;
        }
        emit(static_cast<uint8_t>(len), skip, arg);
    };
    while (i < f.size()) {
        if (f[i] != '%') {
            ++i;
            continue;
        }
        if (i + 1 < f.size() && f[i + 1] == '%') { // "%%": keep the first, skip the second
            flush_literal(i + 1, 1, 0);
            i += 2;
            lit_start = i;
            continue;
        }
        std::size_t j = i + 1;
        unsigned long n = 0;
        while (j < f.size() && f[j] >= '0' && f[j] <= '9') {
            n = n * 10 + static_cast<unsigned>(f[j] - '0');
            if (n > 31) return false; // beyond what a descriptor can name
            ++j;
        }
        if (j > i + 1 && j < f.size() && f[j] == '%') {
            std::size_t skip = j + 1 - i;
            if (skip > 7) return false;
            flush_literal(i, static_cast<unsigned>(skip), static_cast<unsigned>(n));
            i = j + 1;
            lit_start = i;
            continue;
        }
        i = j; // not a placeholder: stays verbatim
    }
    if (f.size() > lit_start) flush_literal(f.size(), 0, 0);
    return true;
}

constexpr std::size_t packed_piece_count(std::string_view f) {
    std::size_t n = 0, max_arg = 0;
    if (!packed_walk(f, [&](unsigned, unsigned, unsigned arg) {
            ++n;
            if (arg > max_arg) max_arg = arg;
        }))
        throw "format cannot be packed: argument above 31 or placeholder above 7 characters";
    if (n > 255) throw "format cannot be packed: too many pieces";
    // The message keeps one argument entry per piece.
    if (max_arg > n) throw "format cannot be packed: argument number above the piece count";
    return n;
}

template <std::size_t N>
constexpr packed_format<N> make_packed(const char* text, std::string_view f) {
    packed_format<N> d{text, static_cast<uint8_t>(N), {}};
    std::size_t k = 0;
    packed_walk(f, [&](unsigned len, unsigned skip, unsigned arg) {
        d.pieces[k++] =
            packed_piece{static_cast<uint8_t>(len), static_cast<uint8_t>(skip | (arg << 3))};
    });
    return d;
}
} // namespace detail

// A non-owning view of any packed_format<N>.
struct packed_view {
    const char* text;
    uint8_t count;
    const packed_piece* pieces;

    template <std::size_t N>
    constexpr packed_view(const packed_format<N>& d)
        : text(d.text), count(d.count), pieces(d.pieces) {}
};

class packed_message {
  public:
    explicit packed_message(packed_view descriptor);
    // Stores the next argument; ignored once every entry is used.
    void add_arg(const std::string& text);
    template <class T> packed_message& arg(const T& v) {
        add_arg(arg_text(v));
        return *this;
    }
    std::string str() const;

  private:
    packed_view desc_;
    uint64_t next_ = 0;
    std::vector<std::string> args_;
};

// Format with arguments through the run-time engine.
template <class... A> std::string format(std::string_view fmt, const A&... args) {
    log_format f(fmt);
    (f.add_arg(arg_text(args)), ...);
    return f.str();
}

template <class... A> std::string format_packed(packed_view d, const A&... args) {
    packed_message m(d);
    (m.add_arg(arg_text(args)), ...);
    return m.str();
}

} // namespace tarq

// The constant descriptor of a string-literal format, built at compile time.
#define TARQ_PACKED_FORMAT(fmt)                                                                    \
    ([]() -> ::tarq::packed_view {                                                                 \
        static constexpr auto tarq_desc_ =                                                         \
            ::tarq::detail::make_packed<::tarq::detail::packed_piece_count(fmt)>(fmt, fmt);        \
        return tarq_desc_;                                                                         \
    }())
