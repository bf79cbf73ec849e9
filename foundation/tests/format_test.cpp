/*
 * Checks the message formatting behind the log. Each template goes through a run-time parser and
 * through a packed description made by a macro, and both must produce the same text. Further tests
 * pin the layout of the packed form, the number and string conversions, and the way a log line is
 * put together before it reaches the installed filter.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/log/log.h"
#include "foundation/text/format.h"

namespace {

struct format_case {
    std::string format;
    std::vector<std::string> args;
    std::string want;
};

// Every row is checked against both engines.
#define FORMAT_ROW(f, want, ...) format_case{f, {__VA_ARGS__}, want}, TARQ_PACKED_FORMAT(f)

// Holds one template in both forms; FORMAT_ROW fills the two from the same literal, so they cannot
// drift apart.
struct row {
    format_case c;
    tarq::packed_view packed;
};

// A placeholder needs its closing percent sign: "%1x%1%" keeps "%1x" as text and fills only the
// second. "%%" becomes one percent sign first, so "%%1%" gives "%1%" and takes no argument.
// Placeholders without an argument vanish, and surplus arguments are ignored.
TEST(Format, RunTimeAndPackedEnginesAgree) {
    const row rows[] = {
        {FORMAT_ROW("a%%b", "a%b")},
        {FORMAT_ROW("50%", "50%")},
        {FORMAT_ROW("x%12y", "x%12y")},
        {FORMAT_ROW("%1%-%1%", "q-q", "q")},
        {FORMAT_ROW("%2% %1%", "b a", "a", "b")},
        {FORMAT_ROW("trailing %7", "trailing %7")},
        {FORMAT_ROW("unknown %x stays", "unknown %x stays", "a")},
        {FORMAT_ROW("read file %1%%2% -> %3%", "read file ab -> c", "a", "b", "c")},
        {FORMAT_ROW("invalid api provided (want=16, got=%1%)",
                    "invalid api provided (want=16, got=15)", "15")},
        {FORMAT_ROW("dir %1%%2%", "dir xy", "x", "y")},
        {FORMAT_ROW("missing %1% and %2%", "missing a and ", "a")},
        {FORMAT_ROW("surplus %1%", "surplus a", "a", "b", "c")},
        {FORMAT_ROW("zero %0% never filled", "zero  never filled", "a")},
        {FORMAT_ROW("%%1%", "%1%", "a")},
        {FORMAT_ROW("a%%%1%", "a%z", "z")},
        {FORMAT_ROW("%1x%1%", "%1xA", "A")},
        {FORMAT_ROW("", "")},
        {FORMAT_ROW("%", "%")},
        {FORMAT_ROW("%1%%", "a%", "a")},
    };
    for (const auto& r : rows) {
        tarq::log_format rt(r.c.format);
        tarq::packed_message pm(r.packed);
        for (const auto& a : r.c.args) {
            rt.add_arg(a);
            pm.add_arg(a);
        }
        EXPECT_EQ(rt.str(), r.c.want) << "run-time: " << r.c.format;
        EXPECT_EQ(pm.str(), r.c.want) << "packed: " << r.c.format;
    }
}

// A piece is a stretch of literal text with the placeholder that follows it. info is 3 plus 8
// times the placeholder number, so 11 for the first and 19 for the second, or 0 if no placeholder
// follows.
TEST(Format, PackedDescriptorLayout) {
    auto d1 = TARQ_PACKED_FORMAT("invalid api provided (want=16, got=%1%)");
    ASSERT_EQ(d1.count, 2);
    EXPECT_EQ(d1.pieces[0].literal_len, 35);
    EXPECT_EQ(d1.pieces[0].info, 3 + 8 * 1);
    EXPECT_EQ(d1.pieces[1].literal_len, 1);
    EXPECT_EQ(d1.pieces[1].info, 0);

    // Adjacent placeholders still need a piece each, the second with an empty literal.
    auto d2 = TARQ_PACKED_FORMAT("dir %1%%2%");
    ASSERT_EQ(d2.count, 2);
    EXPECT_EQ(d2.pieces[0].literal_len, 4);
    EXPECT_EQ(d2.pieces[0].info, 3 + 8 * 1);
    EXPECT_EQ(d2.pieces[1].literal_len, 0);
    EXPECT_EQ(d2.pieces[1].info, 3 + 8 * 2);

    auto d3 = TARQ_PACKED_FORMAT("error count: %1%");
    // The template ends with its placeholder, so no closing piece is added.
    ASSERT_EQ(d3.count, 1);
    EXPECT_EQ(d3.pieces[0].literal_len, 13);
    EXPECT_EQ(d3.pieces[0].info, 3 + 8 * 1);
}

TEST(Format, LongLiteralsSplitIntoPieces) {
    const std::string lit(600, 'x');
    constexpr const char* f = "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
                              "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
                              "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
                              "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
                              "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
                              "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
                              "%1%";
    tarq::packed_message m(TARQ_PACKED_FORMAT(f));
    m.add_arg("!");
    // Only the joined text is checked: all 300 characters must come out in order, with the
    // argument after the last of them.
    EXPECT_EQ(m.str(), std::string(300, 'x') + "!");
}

TEST(Format, ToStringFamily) {
    // A fill of 0 keeps the stream's space; the character '0' pads with zeros.
    struct {
        // Padding goes in front of the finished text, sign included, so -5 at width 4 gives
        // "00-5". Bases 16 and 8 show negative numbers as 32-bit unsigned values, while base 2
        // prints decimal.
        std::string got, want;
    } rows[] = {
        {tarq::format_uint_base(255, 16, '0', 4), "00ff"},
        {tarq::format_uint_base(255, 2, '0', 4), "0255"},
        {tarq::format_uint_base(8, 8, 0, 0), "10"},
        {tarq::format_int_base(-5, 10, '0', 4), "00-5"},
        {tarq::format_int_base(-1, 16, 0, 0), "ffffffff"},
        {tarq::format_int_base(-8, 8, 0, 0), "37777777770"},
        {tarq::format_int_base(7, 16, 0, 3), "  7"},
        {tarq::int_to_hex(-1), "ffffffff"},
        {tarq::int_to_hex(0x2a), "2a"},
        {tarq::format_u32(7, 0, 3), "  7"},
        {tarq::format_u32(7, '0', 3), "007"},
        {tarq::log_arg_int(-5, '0', 4), "00-5"},
        {tarq::format_u64(18446744073709551615ull), "18446744073709551615"},
        {tarq::format_u8(65), "65"},
        {tarq::log_arg_cstr(nullptr), "(null)"},
        {tarq::log_arg_str("ab", '.', 4), "..ab"},
        {tarq::int_to_string(-2147483647 - 1), "-2147483648"},
        {tarq::format("%1% %2% %3% %4%", static_cast<unsigned char>(200), true,
                      static_cast<const char*>(nullptr), uint64_t{1} << 40),
         "200 1 (null) 1099511627776"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(r.got, r.want);
}

// The number is too large for an integer type of 32 bits and must not wrap round to a valid index.
// It still counts as a placeholder, so it disappears.
TEST(Format, HugePlaceholderNumberIsNeverFilled) {
    tarq::log_format f("a%99999999999999%b");
    f.add_arg("x");
    EXPECT_EQ(f.str(), "ab");
}

// capture has no parameter for its destination and finds it here. The vector belongs to the test,
// so the filter must not run after that test ends.
std::vector<std::string>* g_lines;
int32_t capture(const char* text, std::size_t n) {
    g_lines->emplace_back(text, n);
    return 0;
}

TEST(Log, LineNamesContextAndPrefix) {
    std::vector<std::string> lines;
    g_lines = &lines;
    auto old = tarq::get_log_filter();
    tarq::set_log_filter(capture);
    const std::string prefix = "p.";
    TARQ_LOG(tarq::log_ctx("x", &prefix), "value %1%", 3);
    TARQ_LOG(tarq::log_ctx(""), "bare");
    tarq::log_fmt(tarq::log_ctx("rt"), "%2%/%1%", "a", "b");
    // Restored while lines is still alive, since g_lines keeps pointing to it.
    tarq::set_log_filter(old);
    // The prefix is joined directly to the name, and an empty name also drops the colon and space.
    EXPECT_EQ(lines, (std::vector<std::string>{"p.x: value 3", "bare", "rt: b/a"}));
}

} // namespace
