/*
 * Decodes byte strings of several encodings into wide strings and re-encodes UTF-8 and UTF-32
 * text. The Unicode conversions share one loop, convert_chunks, which calls a step function again
 * and again. A step moves the source and target pointers it gets by reference and returns the
 * reason it stopped; the loop then flushes the output and resumes, skips one unit or ends. The
 * code pages go through iconv in a loop of their own with the same skip-and-continue handling.
 * Buffers and handles are local to each call, so conversions share no state.
 */
#include "foundation/text/charset.h"

#include <errno.h>
#include <iconv.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "foundation/base/exception.h"

// Code points are cast straight to wchar_t, one element each; a 16-bit wchar_t would cut off
// everything above U+FFFF.
static_assert(sizeof(wchar_t) == 4, "wide strings hold UTF-32");
// utf32_to_utf8 views its char32_t array as bytes and loads them in little-endian order, which
// gives the right values only on such a machine.
static_assert(std::endian::native == std::endian::little,
              "code points are read as little-endian units");

namespace tarq {

namespace {

// On target_full and source_illegal the source pointer stays at the first unit not yet converted,
// so the caller can retry or skip it.
enum class step_result { ok, target_full, source_illegal, source_cut };

// Conversions fill this many output units before handing them on.
constexpr std::size_t chunk_units = 256;
constexpr std::size_t iconv_buffer_bytes = 65536;
constexpr char32_t replacement_char = 0xFFFD;
constexpr char32_t max_code_point = 0x10FFFF;

constexpr bool is_high_surrogate(char32_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
constexpr bool is_low_surrogate(char32_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

// Runs `step` over the input units in [src, end) through a fixed output buffer,
// handing every filled part to `flush`. A rejected unit is skipped; a cut-off
// tail is consumed.
template <class Out, class Step, class Flush>
void convert_chunks(const uint8_t* src, const uint8_t* end, std::size_t unit, Step step,
                    Flush flush) {
    // The buffer must hold the longest output of one character, four bytes of UTF-8. A smaller one
    // would make a step report target_full forever without progress.
    Out buffer[chunk_units];
    for (;;) {
        Out* dst = buffer;
        const step_result r = step(src, end, dst, buffer + chunk_units);
        // Flushing comes before the result is examined, so characters decoded ahead of a bad or
        // cut-off unit are kept.
        if (dst > buffer) flush(buffer, static_cast<std::size_t>(dst - buffer));
        switch (r) {
        case step_result::ok:
            return;
        case step_result::target_full:
            break;
        case step_result::source_illegal:
            if (static_cast<std::size_t>(end - src) < unit) raise_error_in("move");
            // In UTF-8 only the lead byte is skipped, and the bytes after it are tried afresh: E2
            // 28 A1 drops E2, keeps 28 as "(" and drops A1.
            src += unit;
            break;
        case step_result::source_cut:
            return;
        default:
            raise_error_in("convert");
        }
    }
}

// The input end after dropping bytes that do not fill a whole unit.
const uint8_t* whole_units_end(std::string_view bytes, std::size_t unit) {
    // Integer division rounds down: 7 bytes with unit 4 give 7 / 4 * 4 = 4. The UTF-16 and UTF-32
    // steps load whole units without a length check and rely on this.
    return reinterpret_cast<const uint8_t*>(bytes.data()) + bytes.size() / unit * unit;
}
const uint8_t* begin_of(std::string_view bytes) {
    return reinterpret_cast<const uint8_t*>(bytes.data());
}

char32_t load16(const uint8_t* p, bool little_endian) {
    return little_endian ? char32_t(p[0] | p[1] << 8) : char32_t(p[0] << 8 | p[1]);
}
char32_t load32(const uint8_t* p, bool little_endian) {
    // Each byte is widened to char32_t before the shift, because a byte of 0x80 or more shifted by
    // 24 does not fit a signed int.
    return little_endian
               ? char32_t(p[0]) | char32_t(p[1]) << 8 | char32_t(p[2]) << 16 | char32_t(p[3]) << 24
               : char32_t(p[3]) | char32_t(p[2]) << 8 | char32_t(p[1]) << 16 | char32_t(p[0]) << 24;
}

// ---- UTF-8 input ------------------------------------------------------------

// The length a lead byte announces; 80-BF count as one (and are rejected).
constexpr std::size_t sequence_length(uint8_t lead) {
    // Lengths 5 and 6 never reach decode_utf8: well_formed rejects leads from F5 up, which is why
    // the mask table there ends at 4.
    return lead < 0xC0   ? 1
           : lead < 0xE0 ? 2
           : lead < 0xF0 ? 3
           : lead < 0xF8 ? 4
           : lead < 0xFC ? 5
                         : 6;
}

// True when the first n bytes are a well-formed sequence or the beginning of
// one: no overlong form, no encoded surrogate, nothing above U+10FFFF.
bool well_formed(const uint8_t* s, std::size_t n) {
    const uint8_t lead = s[0];
    // C0 and C1 could only begin overlong two-byte forms, and F5 upwards would exceed the Unicode
    // range.
    if (lead >= 0x80 && (lead < 0xC2 || lead >= 0xF5)) return false;
    for (std::size_t i = 1; i < n; ++i) {
        const uint8_t b = s[i];
        if (b < 0x80 || b > 0xBF) return false;
        // The second byte settles these range limits, so only it has narrower bounds. ED A0 80
        // would decode to D800, a surrogate, and F4 90 80 80 to 110000.
        if (i == 1 && ((lead == 0xE0 && b < 0xA0) || (lead == 0xED && b > 0x9F) ||
                       (lead == 0xF0 && b < 0x90) || (lead == 0xF4 && b > 0x8F)))
            return false;
    }
    return true;
}

char32_t decode_utf8(const uint8_t* s, std::size_t n) {
    // Indexed by sequence length, the mask keeps the payload bits of the lead. E2 82 AC gives 2,
    // then 0x82, then 0x20AC.
    static constexpr uint8_t lead_mask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t cp = s[0] & lead_mask[n];
    for (std::size_t i = 1; i < n; ++i)
        cp = cp << 6 | (s[i] & 0x3F);
    return cp;
}

// Serves both wchar_t and char16_t targets. The source advances only together with written output,
// so a full buffer never loses or repeats a character.
template <class Out>
step_result utf8_step(const uint8_t*& src, const uint8_t* end, Out*& dst, Out* dst_end) {
    while (src < end) {
        if (*src < 0x80) { // ASCII needs no checks
            if (dst == dst_end) return step_result::target_full;
            *dst++ = static_cast<Out>(*src++);
            continue;
        }
        const std::size_t length = sequence_length(*src);
        const auto available = static_cast<std::size_t>(end - src);
        // With too few bytes left, a valid beginning ends the conversion, while a bad one costs
        // only its lead: a final E2 82 is dropped, but E2 41 still yields "A".
        if (length > available)
            return well_formed(src, available) ? step_result::source_cut
                                               : step_result::source_illegal;
        if (!well_formed(src, length)) return step_result::source_illegal;
        const char32_t cp = decode_utf8(src, length);
        if constexpr (sizeof(Out) == 2) {
            if (cp > 0xFFFF) {
                // Both halves are written or neither, since the source can only advance past the
                // whole sequence. U+1F600 minus 0x10000 is 0xF600, giving D83D and DE00.
                if (dst_end - dst < 2) return step_result::target_full;
                *dst++ = static_cast<Out>(0xD800 + ((cp - 0x10000) >> 10));
                *dst++ = static_cast<Out>(0xDC00 + ((cp - 0x10000) & 0x3FF));
                src += length;
                continue;
            }
        }
        if (dst == dst_end) return step_result::target_full;
        *dst++ = static_cast<Out>(cp);
        src += length;
    }
    return step_result::ok;
}

// ---- UTF-16 and UTF-32 input ---------------------------------------------------

auto utf16_step(bool little_endian) {
    return
        [little_endian](const uint8_t*& src, const uint8_t* end, wchar_t*& dst, wchar_t* dst_end) {
            while (src < end) {
                char32_t cp = load16(src, little_endian);
                std::size_t used = 2;
                if (is_high_surrogate(cp)) {
                    // The end lies on a two-byte boundary, so fewer than four bytes means the high
                    // surrogate is the last unit.
                    if (end - src < 4) return step_result::source_cut;
                    const char32_t low = load16(src + 2, little_endian);
                    // Without a matching low surrogate only one unit is used, and the next is read
                    // on its own in the following round. D83D DE00 combines as 0x10000 + 0xF400 +
                    // 0x200 = 0x1F600.
                    if (is_low_surrogate(low)) {
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        used = 4;
                    }
                }
                if (dst == dst_end) return step_result::target_full;
                *dst++ = static_cast<wchar_t>(cp);
                src += used;
            }
            return step_result::ok;
        };
}

auto utf32_step(bool little_endian) {
    return
        [little_endian](const uint8_t*& src, const uint8_t* end, wchar_t*& dst, wchar_t* dst_end) {
            for (; src < end; src += 4) {
                if (dst == dst_end) return step_result::target_full;
                *dst++ = static_cast<wchar_t>(load32(src, little_endian));
            }
            return step_result::ok;
        };
}

step_result utf32_to_utf8_step(const uint8_t*& src, const uint8_t* end, char*& dst, char* dst_end) {
    for (; src < end; src += 4) {
        char32_t cp = load32(src, true);
        if (cp > max_code_point) cp = replacement_char;
        const std::size_t n = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
        // The whole character must fit, so append never receives a partial one.
        if (static_cast<std::size_t>(dst_end - dst) < n) return step_result::target_full;
        if (n == 1) {
            *dst++ = static_cast<char>(cp);
            continue;
        }
        static constexpr uint8_t lead_bits[] = {0, 0, 0xC0, 0xE0, 0xF0};
        // Fills the continuation bytes from the last one back, six bits each, leaving the lead's
        // bits in cp. U+20AC gives AC, then 82, then E0 | 2 = E2.
        for (std::size_t i = n; i-- > 1;) {
            dst[i] = static_cast<char>(0x80 | (cp & 0x3F));
            cp >>= 6;
        }
        dst[0] = static_cast<char>(lead_bits[n] | cp);
        dst += n;
    }
    return step_result::ok;
}

auto append_to(std::wstring& out) {
    return [&out](const wchar_t* units, std::size_t n) { out.append(units, n); };
}

// ---- iconv ------------------------------------------------------------------

class iconv_handle {
  public:
    explicit iconv_handle(const char* from) : cd_(::iconv_open("wchar_t", from)) {
        if (cd_ == reinterpret_cast<iconv_t>(-1))
            throw exception::error_from_errno("iconv_open", "convert");
    }
    ~iconv_handle() {
        if (cd_ != reinterpret_cast<iconv_t>(-1)) ::iconv_close(cd_);
    }
    iconv_handle(const iconv_handle&) = delete;
    iconv_handle& operator=(const iconv_handle&) = delete;

    iconv_t get() const { return cd_; }
    void close() {
        // The member is cleared before iconv_close runs, so that when this throws, the destructor
        // does not close the descriptor a second time.
        const iconv_t cd = cd_;
        cd_ = reinterpret_cast<iconv_t>(-1);
        if (::iconv_close(cd) != 0) throw exception::error_from_errno("iconv_close", "convert");
    }

  private:
    iconv_t cd_;
};

} // namespace

std::wstring utf8_to_wide(std::string_view bytes) {
    std::wstring out;
    // Each input byte yields at most one wide character, so the string does not need to grow.
    out.reserve(bytes.size());
    convert_chunks<wchar_t>(begin_of(bytes), whole_units_end(bytes, 1), 1, utf8_step<wchar_t>,
                            append_to(out));
    return out;
}

std::wstring utf16_to_wide(std::string_view bytes, bool little_endian) {
    std::wstring out;
    convert_chunks<wchar_t>(begin_of(bytes), whole_units_end(bytes, 2), 2,
                            utf16_step(little_endian), append_to(out));
    return out;
}

std::wstring utf32_to_wide(std::string_view bytes, bool little_endian) {
    std::wstring out;
    convert_chunks<wchar_t>(begin_of(bytes), whole_units_end(bytes, 4), 4,
                            utf32_step(little_endian), append_to(out));
    return out;
}

std::string utf8_to_utf16(std::string_view s, bool little_endian) {
    std::string out;
    out.reserve(s.size() * 2);
    convert_chunks<char16_t>(begin_of(s), whole_units_end(s, 1), 1, utf8_step<char16_t>,
                             [&out, little_endian](const char16_t* units, std::size_t n) {
                                 // Splitting units by mask and shift makes the output order depend
                                 // only on the flag: U+20AC is AC 20 in little-endian and 20 AC
                                 // otherwise.
                                 for (std::size_t i = 0; i < n; ++i) {
                                     const auto lo = static_cast<char>(units[i] & 0xFF);
                                     const auto hi = static_cast<char>(units[i] >> 8);
                                     out.push_back(little_endian ? lo : hi);
                                     out.push_back(little_endian ? hi : lo);
                                 }
                             });
    return out;
}

std::string utf8_to_utf16le(std::string_view s) {
    return utf8_to_utf16(s, true);
}

void utf32_to_utf8(std::u32string_view code_points, utf8_append_fn append, void* context) {
    const auto* src = reinterpret_cast<const uint8_t*>(code_points.data());
    convert_chunks<char>(
        src, src + code_points.size() * 4, 4, utf32_to_utf8_step,
        [append, context](const char* bytes, std::size_t n) { append(context, bytes, n); });
}

const char* iconv_codepage(int code) {
    if (code == encoding_cp437) return "CP437";
    if (code == encoding_iso8859_1) return "ISO8859-1";
    raise_error_in("iconv_cp");
}

std::wstring iconv_to_wide(std::string_view bytes, const char* code_page) {
    iconv_handle cd(code_page);
    std::vector<wchar_t> buffer(iconv_buffer_bytes / sizeof(wchar_t));
    std::wstring out;
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    while (in_left > 0) {
        char* to = reinterpret_cast<char*>(buffer.data());
        std::size_t to_left = iconv_buffer_bytes;
        const std::size_t r = ::iconv(cd.get(), &in, &in_left, &to, &to_left);
        // iconv advances its pointers even when it reports an error, so the converted part is
        // appended whatever the outcome.
        out.append(buffer.data(), (iconv_buffer_bytes - to_left) / sizeof(wchar_t));
        if (r != static_cast<std::size_t>(-1)) continue;
        if (errno == EILSEQ) {
            ++in;
            --in_left;
        } else if (errno == EINVAL) {
            break; // an incomplete sequence at the end
        } else if (errno != E2BIG) {
            // E2BIG only means that the buffer is full; the loop goes round again with the buffer
            // empty and the input where iconv stopped.
            throw exception::error_from_errno("iconv", "convert");
        }
    }
    // An explicit close lets a failure be reported; the destructor, which covers the exception
    // paths, ignores it.
    cd.close();
    return out;
}

std::wstring decode_to_wide(int code, std::string_view bytes) {
    switch (code) {
    case encoding_cp437:
    case encoding_iso8859_1:
        return iconv_to_wide(bytes, iconv_codepage(code));
    case encoding_utf8:
        return utf8_to_wide(bytes);
    case encoding_utf16le:
    case encoding_utf16le_alt:
        return utf16_to_wide(bytes, true);
    case encoding_utf16be:
        return utf16_to_wide(bytes, false);
    case encoding_utf32le:
    case encoding_utf32le_alt:
        return utf32_to_wide(bytes, true);
    case encoding_utf32be:
        return utf32_to_wide(bytes, false);
    default:
        raise_error_in("iconv_cp");
    }
}

} // namespace tarq
