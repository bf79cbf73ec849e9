/*
 * Checks conversions between UTF-8, UTF-16, UTF-32 and numbered code pages, first on fixed cases
 * and then against Python's codecs on generated input. Wide results are compared as hex, so lone
 * surrogates and values above U+10FFFF show up exactly in a failure. The generators mix valid text
 * with chosen kinds of damage; one Python run answers the whole batch, and answers are matched to
 * inputs by position.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "foundation/base/exception.h"
#include "foundation/testing/python_oracle.h"
#include "foundation/text/charset.h"

namespace {

using tarq_test::from_hex;
using tarq_test::to_hex;

// Wide text as the hex of its UTF-32 little-endian units.
std::string wide_hex(const std::wstring& w) {
    std::string bytes;
    // Shifting puts the low byte first on any host, as Python's utf-32-le does: U+00E9 becomes
    // e9000000.
    for (wchar_t c : w)
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<char>((static_cast<uint32_t>(c) >> (8 * i)) & 0xFF));
    return to_hex(bytes);
}

std::string utf8_of(std::u32string_view cps) {
    std::string out;
    // The output arrives through a callback, possibly in several pieces, so each call appends to
    // the string passed as context.
    tarq::utf32_to_utf8(
        cps,
        [](void* context, const char* b, std::size_t n) {
            static_cast<std::string*>(context)->append(b, n);
        },
        &out);
    return out;
}

TEST(charset, utf8_repair) {
    // Ill-formed bytes vanish with no replacement character. In the first case C3 needs a
    // continuation byte and 28 is not one, so only C3 is dropped and 28 is read again as "(".
    // Likewise F0 41 keeps the A, although F0 announces four bytes and only two are there.
    struct {
        const char* name;
        std::string in;
        std::wstring out;
    } cases[] = {
        {"ill-formed lead read again", "\x41\xC3\x28\x42", L"A(B"},
        {"encoded surrogate", "\xED\xA0\x80", L""},
        {"cut-off three-byte sequence", "ab\xE2\x82", L"ab"},
        {"overlong",
         "\xC0\xAF"
         "x",
         L"x"},
        {"above U+10FFFF",
         "\xF4\x90\x80\x80"
         "y",
         L"y"},
        {"five-byte lead",
         "\xF8\x88\x80\x80\x80"
         "z",
         L"z"},
        {"ill-formed tail is not cut off", "\xF0\x41", L"A"},
        {"four-byte", "\xF0\x9F\x98\x80", L"\U0001F600"},
        {"two and three bytes", "\xC3\xA9\xE2\x82\xAC", L"\u00E9\u20AC"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wide_hex(tarq::utf8_to_wide(c.in)), wide_hex(c.out)) << c.name;
    // U+1F600 less 0x10000 is 0xF600; its upper ten bits 0x3D give D83D and its lower ten 0x200
    // give DE00, each written low byte first.
    EXPECT_EQ(to_hex(tarq::utf8_to_utf16le("\xF0\x9F\x98\x80")), "3dd800de");
    EXPECT_EQ(to_hex(tarq::utf8_to_utf16("\xC3\xA9", false)), "00e9");
}

TEST(charset, utf16_and_utf32_input) {
    EXPECT_EQ(wide_hex(tarq::utf16_to_wide(from_hex("3dd800de"), true)), wide_hex(L"\U0001F600"));
    // A lone low surrogate is kept as a unit of its own.
    EXPECT_EQ(wide_hex(tarq::utf16_to_wide(from_hex("00dc"), true)), "00dc0000");
    // A high surrogate is dropped when the input ends after it, but kept when another unit
    // follows, as in the next check.
    EXPECT_EQ(wide_hex(tarq::utf16_to_wide(from_hex("41003dd8"), true)), wide_hex(L"A"));
    EXPECT_EQ(wide_hex(tarq::utf16_to_wide(from_hex("3dd84100"), true)), "3dd8000041000000");
    // The fifth byte is half a unit and is ignored.
    EXPECT_EQ(wide_hex(tarq::utf16_to_wide(from_hex("d83dde0000"), false)),
              wide_hex(L"\U0001F600"));
    // 0x110000 passes through unchecked, while the single byte left over at the end is ignored.
    EXPECT_EQ(wide_hex(tarq::utf32_to_wide(from_hex("00001100"
                                                    "41000000"
                                                    "ff"),
                                           true)),
              "0000110041000000");
    EXPECT_EQ(wide_hex(tarq::utf32_to_wide(from_hex("000000e9"), false)), wide_hex(L"\u00E9"));
}

TEST(charset, utf32_output) {
    // On output a value above U+10FFFF becomes U+FFFD, but a surrogate is encoded as three bytes.
    // random_utf8ish relies on the latter to make encoded surrogates.
    EXPECT_EQ(to_hex(utf8_of(U"\x110000")), "efbfbd");
    EXPECT_EQ(to_hex(utf8_of(std::u32string(1, char32_t{0xDC00}))), "edb080");
    EXPECT_EQ(to_hex(utf8_of(U"a\u00E9\u20AC\U0001F600")), "61c3a9e282acf09f9880");
    std::u32string many(1000, U'\u20AC'); // crosses the 256-unit chunks
    EXPECT_EQ(utf8_of(many).size(), 3000u);
}

TEST(charset, decode_to_wide_codes) {
    EXPECT_EQ(wide_hex(tarq::decode_to_wide(1, "\xE9")), wide_hex(L"\u00E9"));
    EXPECT_EQ(wide_hex(tarq::decode_to_wide(2, "\xC3\xA9")), wide_hex(L"\u00E9"));
    // Codes 3 and 5 both read the low byte first, code 4 the high byte first; 6, 8 and 7 repeat
    // this pattern with four-byte units.
    for (int code : {3, 5})
        EXPECT_EQ(wide_hex(tarq::decode_to_wide(code, from_hex("e900"))), wide_hex(L"\u00E9"));
    EXPECT_EQ(wide_hex(tarq::decode_to_wide(4, from_hex("00e9"))), wide_hex(L"\u00E9"));
    for (int code : {6, 8})
        EXPECT_EQ(wide_hex(tarq::decode_to_wide(code, from_hex("e9000000"))), wide_hex(L"\u00E9"));
    EXPECT_EQ(wide_hex(tarq::decode_to_wide(7, from_hex("000000e9"))), wide_hex(L"\u00E9"));
    // One code just past the highest valid one and one below zero; both must throw.
    for (int code : {9, -1}) {
        try {
            tarq::decode_to_wide(code, "x");
            ADD_FAILURE() << code;
        } catch (const tarq::exception& e) {
            EXPECT_STREQ(e.what(), ":Error in 'iconv_cp'");
        }
    }
    try {
        tarq::iconv_to_wide("x", "NO-SUCH-CODEPAGE");
        ADD_FAILURE();
    } catch (const tarq::exception& e) {
        // Only the prefix is compared, because the rest of the message is left open here.
        EXPECT_EQ(
            std::string(e.what()).rfind(":Error from 'iconv_open' (called in 'convert'): ", 0), 0u);
    }
    // More than one 64 KiB output buffer.
    EXPECT_EQ(tarq::decode_to_wide(0, std::string(40000, '\x80')), std::wstring(40000, L'\u00C7'));
}

// ---- differential against Python's codecs ------------------------------------------

std::string random_utf8ish(std::mt19937& rng) {
    // Each piece is either well formed or broken in one particular way, since plain random bytes
    // would seldom come close to a valid sequence. With no pieces the input is empty, which is
    // tested too.
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto encode = [](char32_t cp) { return utf8_of(std::u32string(1, cp)); };
    std::string s;
    for (int n = pick(0, 12); n > 0; --n) {
        switch (pick(0, 9)) {
        case 0:
            s.push_back(static_cast<char>(pick(0, 0x7F)));
            break;
        case 1:
            s += encode(static_cast<char32_t>(pick(0x80, 0x7FF)));
            break;
        case 2:
            s += encode(static_cast<char32_t>(pick(0x800, 0xFFFF)));
            break; // surrogates too
        case 3:
            s += encode(static_cast<char32_t>(pick(0x10000, 0x10FFFF)));
            break;
        case 4:
            // Keeps one or two bytes of a three- or four-byte sequence, so the next piece or the
            // end of the input cuts it off.
            s += encode(static_cast<char32_t>(pick(0x800, 0x10FFFF)))
                     .substr(0, static_cast<std::size_t>(pick(1, 2)));
            break;
        case 5:
            s.push_back(static_cast<char>(pick(0x80, 0xFF)));
            break;
        case 6:
            // C0 and C1 could only start overlong forms of values below 0x80.
            s += std::string{static_cast<char>(pick(0xC0, 0xC1)),
                             static_cast<char>(pick(0x80, 0xBF))};
            break;
        case 7:
            // Overlong as well: E0 9F 80 would be 0x7C0, which fits in two bytes.
            s += std::string{'\xE0', static_cast<char>(pick(0x80, 0x9F)), '\x80'};
            break;
        case 8:
            // F4 90 80 80 would be 0x110000, the first value past the Unicode range.
            s += std::string{'\xF4', static_cast<char>(pick(0x90, 0xBF)), '\x80', '\x80'};
            break;
        default:
            s.push_back(static_cast<char>(pick(0xF5, 0xFF)));
            break;
        }
    }
    return s;
}

std::string random_utf16le(std::mt19937& rng) {
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    std::string s;
    for (int n = pick(0, 10); n > 0; --n) {
        const int kind = pick(0, 3);
        // About half the units are surrogates, against one in 32 for an even draw, so both pairs
        // and lone halves are frequent.
        const int unit = kind == 0   ? pick(0xD800, 0xDBFF)
                         : kind == 1 ? pick(0xDC00, 0xDFFF)
                                     : pick(0, 0xFFFF);
        s.push_back(static_cast<char>(unit & 0xFF));
        s.push_back(static_cast<char>(unit >> 8));
    }
    // A high surrogate as the last unit is dropped by design; Python keeps it (see the table
    // above).
    s += std::string("A\0", 2);
    return s;
}

// Prints one line per input, in order. Hex holds no colon, so the split gives exactly two fields.
// In mode 16 surrogatepass keeps lone surrogates both ways, as utf16_to_wide does.
constexpr const char* codec_oracle = R"(
import sys
for line in sys.stdin:
    mode, data = line.strip().split(':')
    b = bytes.fromhex(data)
    if mode == '8':
        s = b.decode('utf-8', 'ignore')
        print(s.encode('utf-32-le', 'surrogatepass').hex() + ':' + s.encode('utf-16-le').hex())
    elif mode == '16':
        print(b.decode('utf-16-le', 'surrogatepass').encode('utf-32-le', 'surrogatepass').hex())
    else:
        print(b.decode('cp437').encode('utf-32-le').hex())
)";

TEST(charset, matches_python_codecs) {
    // The fixed seed repeats the same inputs with the same standard library; the distributions may
    // differ between libraries.
    std::mt19937 rng(20240611);
    struct input {
        std::string mode, bytes;
    };
    std::vector<input> inputs;
    for (int i = 0; i < 3000; ++i)
        inputs.push_back({"8", random_utf8ish(rng)});
    for (int i = 0; i < 1000; ++i)
        inputs.push_back({"16", random_utf16le(rng)});
    std::string all_bytes;
    for (int b = 0; b < 256; ++b)
        all_bytes.push_back(static_cast<char>(b));
    inputs.push_back({"437", all_bytes});

    std::vector<std::string> lines;
    for (const auto& in : inputs)
        lines.push_back(in.mode + ":" + to_hex(in.bytes));
    const auto answers = tarq_test::run_python(codec_oracle, lines);
    // Only a build without an interpreter skips; a script that fails makes run_python throw
    // instead.
    if (!answers) GTEST_SKIP() << "no Python interpreter";
    // The loop indexes the answers by input position, so a count mismatch has to stop the test
    // here.
    ASSERT_EQ(answers->size(), inputs.size());

    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const auto& in = inputs[i];
        const std::string& expected = (*answers)[i];
        SCOPED_TRACE(in.mode + ":" + to_hex(in.bytes));
        if (in.mode == "8") {
            const std::string mine = wide_hex(tarq::utf8_to_wide(in.bytes)) + ":" +
                                     to_hex(tarq::utf8_to_utf16le(in.bytes));
            ASSERT_EQ(mine, expected);
        } else if (in.mode == "16") {
            ASSERT_EQ(wide_hex(tarq::utf16_to_wide(in.bytes, true)), expected);
        } else {
            ASSERT_EQ(wide_hex(tarq::decode_to_wide(tarq::encoding_cp437, in.bytes)), expected);
        }
    }
}

} // namespace
