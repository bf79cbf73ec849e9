// The JSON text form of zarnjson::element: the pure-ASCII writer and the
// tolerant one-pass parser.
#include <cctype>
#include <charconv>
#include <cstring>

#include "foundation/base/exception.h"
#include "foundation/json/zarnjson.h"
#include "foundation/text/charset.h"
#include "foundation/text/strings.h"

namespace zarnjson {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";
// Brings its own quotes, because append_js_string first cuts away everything it had written, the
// opening quote included.
constexpr std::string_view unwritable_string = "\"?\"";
constexpr std::string_view null_literal = "null";

// JSON itself demands an escape only for the double quote, the backslash and the control
// characters; the upper bound of 0x7E is what keeps the output pure ASCII.
bool needs_escape(char16_t u) {
    return u < 0x20 || u > 0x7E || u == '"' || u == '&' || u == '\'' || u == '<' || u == '>' ||
           u == '\\';
}

void append_unit(std::string& out, char16_t u) {
    if (!needs_escape(u)) {
        out.push_back(static_cast<char>(u));
        return;
    }
    const char escape[6] = {'\\',
                            'u',
                            hex_digits[(u >> 12) & 0xF],
                            hex_digits[(u >> 8) & 0xF],
                            hex_digits[(u >> 4) & 0xF],
                            hex_digits[u & 0xF]};
    out.append(escape, sizeof escape);
}

void append_js_string(std::string& out, std::string_view s) {
    // Whatever is thrown below, the output is cut back to this point and a placeholder string is
    // added, so the surrounding array or object stays well formed.
    const std::size_t start = out.size();
    try {
        out.push_back('"');
        bool ascii = true;
        for (char c : s)
            ascii = ascii && static_cast<unsigned char>(c) < 0x80;
        if (ascii) { // ASCII is its own UTF-16
            for (char c : s)
                append_unit(out, static_cast<char16_t>(c));
        } else {
            // Each unit arrives low byte first: 0xE9 0x00 is 0x00E9. A character beyond 0xFFFF
            // takes two units and is written as two escapes, the pair that decode_escapes joins
            // again.
            const std::string units = tarq::utf8_to_utf16le(s);
            for (std::size_t i = 0; i + 1 < units.size(); i += 2)
                append_unit(out,
                            static_cast<char16_t>(static_cast<unsigned char>(units[i]) |
                                                  static_cast<unsigned char>(units[i + 1]) << 8));
        }
        out.push_back('"');
    } catch (...) {
        out.resize(start);
        out.append(unwritable_string);
    }
}

[[noreturn]] void raise_parse_failure() {
    tarq::raise_error_in("parse_json_");
}

void append_utf8(std::string& out, char32_t cp) {
    // The lambda captures nothing so that it can serve as a plain function pointer; the string
    // travels as the context argument.
    tarq::utf32_to_utf8(
        std::u32string_view(&cp, 1),
        [](void* context, const char* bytes, std::size_t n) {
            static_cast<std::string*>(context)->append(bytes, n);
        },
        &out);
}

// Four hexadecimal digits at s[at]; anything else fails naming "operator()".
char32_t hex4(const std::string& s, std::size_t at) {
    if (s.size() < at + 4) tarq::raise_error_in("operator()");
    char32_t v = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        if (!std::isxdigit(static_cast<unsigned char>(s[i]))) tarq::raise_error_in("operator()");
        // Each digit pushes the earlier ones up by four bits: "00e9" goes 0, 0, 0xE, 0xE9.
        v = v << 4 | static_cast<char32_t>(tarq::hex_value(s[i]));
    }
    return v;
}

bool is_unicode_escape(const std::string& s, std::size_t at) {
    return at + 1 < s.size() && s[at] == '\\' && s[at + 1] == 'u';
}

// Decodes the "\uXXXX" escapes; every other backslash sequence stays as written.
void decode_escapes(std::string& s) {
    if (s.find('\\') == std::string::npos) return;
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        if (s[i] != '\\') {
            out.push_back(s[i++]);
            continue;
        }
        if (!is_unicode_escape(s, i)) {
            // Both characters are taken together, so the second backslash of a doubled one cannot
            // start an escape. A lone backslash at the end is copied alone, since append stops at
            // the end of the string, and i then ends the loop.
            out.append(s, i, 2);
            i += 2;
            continue;
        }
        char32_t cp = hex4(s, i + 2);
        i += 6;
        if (cp >= 0xD800 && cp <= 0xDBFF) { // a high surrogate needs its low half at once
            if (!is_unicode_escape(s, i)) raise_parse_failure();
            const char32_t low = hex4(s, i + 2);
            if (low < 0xDC00 || low > 0xDFFF) raise_parse_failure();
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
        }
        append_utf8(out, cp);
    }
    s.swap(out);
}

constexpr bool is_json_space(char c) {
    return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}
constexpr bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

} // namespace

// ---- writer -----------------------------------------------------------------------

// Collects text in a string; a netbuf sink takes kind-7 buffers shared.
class js_writer {
  public:
    // A null sink keeps the whole output in text_, for take_text.
    explicit js_writer(netbuf* sink) : sink_(sink) {}

    // Calls itself for each item and member, so its recursion follows the depth of the tree.
    void write(const element& e) {
        switch (e.kind_) {
        case kind_null:
            text_.append(null_literal);
            break;
        case kind_number: {
            // The longest 64-bit number, with its sign, takes 20 characters, so to_chars always
            // has room.
            char digits[24];
            const auto r = std::to_chars(digits, digits + sizeof digits, e.payload<int64_t>());
            text_.append(digits, r.ptr);
            break;
        }
        case kind_array: {
            text_.push_back('[');
            bool first = true;
            for (const element& item : e.payload<element::array_t>()) {
                if (!first) text_.push_back(',');
                first = false;
                write(item);
            }
            text_.push_back(']');
            break;
        }
        case kind_object: {
            text_.push_back('{');
            bool first = true;
            // The map yields its members sorted by key, so the order in which they were added or
            // parsed is not kept.
            for (const auto& [key, value] : e.payload<element::object_t>()) {
                if (!first) text_.push_back(',');
                first = false;
                append_js_string(text_, key);
                text_.push_back(':');
                write(value);
            }
            text_.push_back('}');
            break;
        }
        case kind_string:
            append_js_string(text_, e.payload<std::string>());
            break;
        case kind_binary:
            append_js_string(text_, e.payload<netbuf>().to_string());
            break;
        case kind_raw:
            // Inserted as it stands, without parsing or escaping; the output is only as well
            // formed as this text.
            text_.append(e.payload<std::string>());
            break;
        case kind_raw_netbuf:
            if (sink_) {
                // Text collected so far has to reach the sink before the buffer, or the two would
                // change places in the output.
                flush();
                sink_->append(e.payload<netbuf>());
            } else {
                text_.append(e.payload<netbuf>().to_string());
            }
            break;
        default:
            tarq::raise_error_in("to_javascript");
        }
    }

    // Without a sink this would throw the text away, which is why to_string calls take_text
    // instead.
    void flush() {
        if (sink_ && !text_.empty()) sink_->append_string(text_);
        text_.clear();
    }

    std::string take_text() { return std::move(text_); }

  private:
    netbuf* sink_;
    std::string text_;
};

void write_js_string(netbuf& out, std::string_view s) {
    std::string text;
    append_js_string(text, s);
    out.append_string(text);
}

void element::to_javascript(netbuf& out) const {
    js_writer w(&out);
    w.write(*this);
    // Whatever was written after the last shared buffer is still in text_ and gets to out only
    // here.
    w.flush();
}

std::string element::to_string() const {
    js_writer w(nullptr);
    w.write(*this);
    return w.take_text();
}

// ---- parser -----------------------------------------------------------------------

// One pass over the text with an explicit stack of open elements.
class json_parser {
  public:
    json_parser(element& target, const char* text, std::size_t length)
        : target_(target), text_(text), length_(length) {}

    // The top of stack_ is the element being read and its state says what may come next; popping a
    // frame hands control back to the container below. The tree is built directly in the target,
    // so a failure leaves it with what was read so far and not with its former value.
    void run() {
        // This frees the old payload, so the text must not be a string owned by the target.
        target_.reset();
        stack_.push_back(frame{&target_, state::value});
        std::size_t i = 0;
        // Reading stops as soon as the outermost value is closed; what follows it in the text is
        // not looked at.
        while (i < length_ && !stack_.empty())
            i = step(i);
        // The end of the text ends a number, once it has a digit; a lone "-" stays open.
        if (!stack_.empty() && stack_.back().st == state::number && stack_.back().has_digits)
            close_number();
        // A frame still open means the text ended too early; empty or blank text fails here as
        // well, its first frame still waiting for a value.
        if (!stack_.empty() || (target_.kind() == kind_null && !null_read_)) raise_parse_failure();
    }

  private:
    enum class state : uint8_t { value, string, array, object, key, colon, number };

    // e points into the tree. An array grows only while its own frame is on top, when no open
    // frame points at any of its items, so moving them leaves no stale pointer behind.
    struct frame {
        element* e;
        state st;
        char quote = 0;
        bool negative = false;
        bool has_digits = false;
        uint64_t magnitude = 0;
    };

    // Handles text_[i]; returns the position of the next character to read
    // (i itself when the character is read again by the enclosing element).
    std::size_t step(std::size_t i) {
        const char c = text_[i];
        // A push may move the frames, so f must not be used after one; the branches that push
        // return at once.
        frame& f = stack_.back();
        switch (f.st) {
        case state::value:
            return on_value(f, i);
        case state::string:
        case state::key: {
            std::string& into = f.st == state::string ? f.e->payload<std::string>() : key_;
            const void* close = std::memchr(text_ + i, f.quote, length_ - i);
            const std::size_t end =
                close ? static_cast<std::size_t>(static_cast<const char*>(close) - text_) : length_;
            into.append(text_ + i, end - i);
            // The text ran out inside the string; the frame stays open and run reports the
            // failure.
            if (!close) return end;
            decode_escapes(into);
            if (f.st == state::string)
                stack_.pop_back();
            else
                f.st = state::colon;
            return end + 1;
        }
        case state::array:
            if (c == ']') {
                close_container();
                return i + 1;
            }
            // Commas are skipped like spaces, so "[1,,2]" and "[1 2]" both give two items.
            if (is_json_space(c) || c == ',') return i + 1;
            open(&f.e->payload<element::array_t>().emplace_back());
            // The character is not consumed: the new frame on top reads it again as the start of
            // its value.
            return i;
        case state::object:
            if (c == '}') {
                close_container();
                return i + 1;
            }
            if (is_json_space(c) || c == ',') return i + 1;
            if (c != '"' && c != '\'') raise_parse_failure();
            key_.clear();
            // This frame goes above the object's and shares its element. It passes from key to
            // colon and is then reused for the member's value, so popping it returns to the
            // object.
            stack_.push_back(frame{f.e, state::key, c});
            return i + 1;
        case state::colon: {
            if (c != ':') raise_parse_failure();
            // key_ is used up here, before the value is read, so nested objects can share the one
            // buffer.
            element& member = f.e->payload<element::object_t>()[key_];
            member.reset(); // the last occurrence of a key wins
            f = frame{&member, state::value};
            return i + 1;
        }
        case state::number:
            if (!is_digit(c)) {
                close_number();
                // The character that ends a number, such as ',' or ']', belongs to the enclosing
                // container, which reads it next.
                return i;
            }
            add_digit(f, static_cast<unsigned>(c - '0'));
            return i + 1;
        }
        raise_parse_failure();
    }

    std::size_t on_value(frame& f, std::size_t i) {
        const char c = text_[i];
        if (is_json_space(c)) return i + 1;
        switch (c) {
        case '[':
            open_container();
            // Elements get here as null, being new or just reset, so the make_ calls in this
            // method start from an empty payload instead of keeping old contents.
            f.e->make_array();
            f.st = state::array;
            return i + 1;
        case '{':
            open_container();
            f.e->make_object();
            f.st = state::object;
            return i + 1;
        case '"':
        case '\'':
            f.e->make_string();
            f.st = state::string;
            f.quote = c;
            return i + 1;
        case 'n':
            // The length is checked first so that the comparison cannot read past the end of the
            // text.
            if (length_ - i < null_literal.size() ||
                std::string_view(text_ + i, null_literal.size()) != null_literal)
                raise_parse_failure();
            // The element is null already; only the fact that a literal was read needs recording.
            null_read_ = true;
            stack_.pop_back();
            return i + null_literal.size();
        case '-':
            f.e->make_number();
            f.st = state::number;
            f.negative = true;
            return i + 1;
        default:
            // Bare words other than null are refused, as is a leading plus sign.
            if (!is_digit(c)) raise_parse_failure();
            f.e->make_number();
            f.st = state::number;
            // The first digit is left for the number state, so that add_digit sees all of them.
            return i;
        }
    }

    void open(element* e) { stack_.push_back(frame{e, state::value}); }

    void open_container() {
        // Counts open arrays and objects only; 512 levels pass and the next one fails.
        // close_container lowers the count again, so siblings do not add up.
        if (++depth_ > element::max_depth) raise_parse_failure();
    }

    void close_container() {
        --depth_;
        stack_.pop_back();
    }

    // Digits beyond the 64-bit range fail instead of wrapping.
    static void add_digit(frame& f, unsigned d) {
        // The negative range reaches one further than the positive: 2^63 against 2^63 - 1.
        const uint64_t limit = f.negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
        // Tests whether magnitude * 10 + d would exceed limit without computing it. After
        // 922337203685477580 a positive number may still take a 7, but for an 8 the quotient is
        // 922337203685477579 and it fails.
        if (f.magnitude > (limit - d) / 10) raise_parse_failure();
        f.magnitude = f.magnitude * 10 + d;
        f.has_digits = true;
    }

    void close_number() {
        const frame& f = stack_.back();
        // Negated as unsigned because a magnitude of 2^63 has no positive signed counterpart; the
        // result converts to the smallest 64-bit integer.
        f.e->payload<int64_t>() = f.negative ? static_cast<int64_t>(uint64_t{0} - f.magnitude)
                                             : static_cast<int64_t>(f.magnitude);
        stack_.pop_back();
    }

    element& target_;
    const char* text_;
    std::size_t length_;
    std::vector<frame> stack_;
    std::string key_;
    std::size_t depth_ = 0;
    bool null_read_ = false;
};

void element::parse_json_(const char* address, std::size_t length) {
    json_parser(*this, address, length).run();
}

void element::parse(std::string_view text) {
    parse_json_(text.data(), text.size());
}

} // namespace zarnjson
