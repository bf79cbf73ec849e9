/*
 * Turns values into padded text and fills numbered placeholders in messages. Both engines are used
 * the same way: construct with a format, add arguments in order, then call str. The run-time
 * engine splits the format into pieces at construction and each argument overwrites its
 * placeholder pieces. The packed engine only stores arguments and assembles the text in str by
 * walking the descriptor.
 */
#include "foundation/text/format.h"

#include <iomanip>
#include <limits>
#include <sstream>

namespace tarq {

namespace {

std::string pad_stream(const std::string& text, char fill, uint8_t width) {
    // Text that already fills the width is returned whole, never shortened.
    if (width == 0 || text.size() >= width) return text;
    std::ostringstream s;
    if (fill != 0) s << std::setfill(fill);
    s << std::setw(width) << text;
    return s.str();
}

std::string pad_front(std::string text, char fill, int width) {
    // The sign is tested before the cast, because a negative width would turn into a huge unsigned
    // count.
    if (width > 0 && static_cast<std::size_t>(width) > text.size())
        text.insert(0, static_cast<std::size_t>(width) - text.size(), fill == 0 ? ' ' : fill);
    return text;
}

std::string in_base(uint32_t v, int base) {
    std::ostringstream s;
    if (base == 8)
        s << std::oct << v;
    else if (base == 16)
        s << std::hex << v;
    else
        s << v;
    return s.str();
}

} // namespace

std::string log_arg_int(int v, char fill, uint8_t width) {
    return pad_stream(std::to_string(v), fill, width);
}
std::string format_u32(uint32_t v, char fill, uint8_t width) {
    return pad_stream(std::to_string(v), fill, width);
}
std::string format_u64(uint64_t v, char fill, uint8_t width) {
    return pad_stream(std::to_string(v), fill, width);
}
std::string format_u8(uint8_t v, char fill, uint8_t width) {
    return pad_stream(std::to_string(static_cast<unsigned>(v)), fill, width);
}
std::string log_arg_str(const std::string& v, char fill, uint8_t width) {
    return pad_stream(v, fill, width);
}
std::string log_arg_cstr(const char* v, char fill, uint8_t width) {
    // A null pointer must be caught here, as std::string cannot be built from one.
    return pad_stream(v ? std::string(v) : std::string("(null)"), fill, width);
}
std::string int_to_string(int v) {
    return std::to_string(v);
}

std::string format_uint_base(uint32_t v, int base, char fill, int width) {
    return pad_front(in_base(v, base), fill, width);
}

std::string format_int_base(int v, int base, char fill, int width) {
    // The cast makes -1 in base 16 "ffffffff"; the decimal path keeps the minus sign.
    if (base == 8 || base == 16)
        return pad_front(in_base(static_cast<uint32_t>(v), base), fill, width);
    return pad_front(std::to_string(v), fill, width);
}

std::string int_to_hex(int v) {
    return format_int_base(v, 16, 0, 0);
}

// ---- run-time engine --------------------------------------------------------

log_format::log_format(std::string_view format) {
    // Reads one character at a time and holds back an unfinished placeholder until its closing
    // percent sign. "a%1%b%%" becomes the pieces "a", "" and "b%", with argument 1 mapped to piece
    // 1.
    enum class st { text, percent, digits } state = st::text;
    std::string literal, digits;
    for (char c : format) {
        switch (state) {
        case st::text:
            if (c == '%')
                state = st::percent;
            else
                literal += c;
            break;
        case st::percent:
            if (c == '%') {
                literal += '%';
                state = st::text;
            } else if (c >= '0' && c <= '9') {
                digits.assign(1, c);
                state = st::digits;
            } else {
                literal += '%';
                literal += c;
                state = st::text;
            }
            break;
        case st::digits:
            if (c >= '0' && c <= '9') {
                digits += c;
                break;
            }
            if (c == '%') {
                // Saturate: a number no argument can reach is simply never filled.
                uint64_t n = 0;
                for (char d : digits) {
                    n = n * 10 + static_cast<uint64_t>(d - '0');
                    // Checking after every digit keeps n small enough that the next multiplication
                    // by ten cannot overflow 64 bits.
                    if (n > std::numeric_limits<uint32_t>::max()) {
                        n = std::numeric_limits<uint32_t>::max();
                        break;
                    }
                }
                pieces_.push_back(std::move(literal));
                // With the literal just pushed, size() is the index of the empty piece added next,
                // so this line must stay between the two insertions.
                slots_[static_cast<uint32_t>(n)].push_back(static_cast<uint32_t>(pieces_.size()));
                pieces_.emplace_back();
                // A moved-from string has unspecified contents, so it is emptied before reuse.
                literal.clear();
            } else {
                // Digits without a closing percent sign are no placeholder, so what was held back
                // returns as text: "%12x" stays "%12x".
                literal += '%';
                literal += digits;
                literal += c;
            }
            digits.clear();
            state = st::text;
            break;
        }
    }
    // A format that ends inside a possible placeholder gets its held-back characters back as text.
    if (state == st::percent) literal += '%';
    if (state == st::digits) literal += '%' + digits;
    pieces_.push_back(std::move(literal));
}

void log_format::add_arg(const std::string& text) {
    // Incremented before the lookup, so the first argument is number 1. An argument without a
    // placeholder still uses up its number.
    ++next_;
    auto it = slots_.find(next_);
    if (it == slots_.end()) return;
    for (uint32_t idx : it->second)
        pieces_[idx] = text;
}

std::string log_format::str() const {
    std::string out;
    // Placeholders not yet filled are empty strings and add nothing.
    for (const auto& p : pieces_)
        out += p;
    return out;
}

// ---- packed engine ----------------------------------------------------------

packed_message::packed_message(packed_view descriptor)
    : desc_(descriptor), args_(descriptor.count) {}

void packed_message::add_arg(const std::string& text) {
    if (next_ < args_.size()) args_[next_++] = text;
}

std::string packed_message::str() const {
    std::string out;
    const char* pos = desc_.text;
    for (uint8_t i = 0; i < desc_.count; ++i) {
        const packed_piece& p = desc_.pieces[i];
        out.append(pos, p.literal_len);
        // Jumps over the literal and the placeholder behind it. For "%1%" info is 3 | 1 << 3 = 11:
        // 11 & 7 skips three characters and 11 >> 3 names argument 1.
        pos += p.literal_len + (p.info & 7u);
        unsigned a = p.info >> 3;
        // Argument 0 marks a piece that inserts nothing, such as the one for "%%"; other numbers
        // count from 1, hence the a - 1.
        if (a != 0 && a <= args_.size()) out += args_[a - 1];
    }
    return out;
}

} // namespace tarq
