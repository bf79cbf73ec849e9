/*
 * Pins the edge cases of the text helpers with small tables of input and expected output, then
 * runs glob_iterator over a real temporary directory. The text tests share no state. The glob
 * tests create their files in SetUp, and one of them fills the process-wide file access hook slot,
 * which TearDown empties again.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "foundation/abi/host_slots_internal.h"
#include "foundation/fs/glob_iterator.h"
#include "foundation/text/strings.h"

namespace {

using strings = std::vector<std::string>;

// Copies the pieces into owning strings for comparison; a view is valid only while the text it
// points into lives.
std::vector<std::string> as_strings(const std::vector<std::string_view>& views) {
    return {views.begin(), views.end()};
}

TEST(strings, splitting) {
    // Only the first separator cuts, so the rest keeps its own. Without a separator the result has
    // one element, so check the size before using the second.
    EXPECT_EQ(tarq::split_first("a=b=c", "="), (strings{"a", "b=c"}));
    EXPECT_EQ(tarq::split_first("abc", "="), (strings{"abc"}));
    EXPECT_EQ(tarq::split_first("k::v", "::"), (strings{"k", "v"}));
    // split and split_any drop empty pieces: ",a,,b," gives two pieces and an empty input none.
    EXPECT_EQ(tarq::split(",a,,b,", ','), (strings{"a", "b"}));
    EXPECT_EQ(tarq::split("", ','), strings{});
    EXPECT_EQ(tarq::split_any("a b\tc  d", " \t"), (strings{"a", "b", "c", "d"}));
    // The keep_empty forms give one piece more than there are separators, so "a," gives two and ""
    // gives one empty piece.
    EXPECT_EQ(as_strings(tarq::split_keep_empty("a,,b", ',')), (strings{"a", "", "b"}));
    EXPECT_EQ(as_strings(tarq::split_keep_empty("", ',')), (strings{""}));
    EXPECT_EQ(as_strings(tarq::split_keep_empty("a,", ',')), (strings{"a", ""}));
    EXPECT_EQ(as_strings(tarq::split_any_keep_empty("a;b,", ",;")), (strings{"a", "b", ""}));
}

TEST(strings, join) {
    const strings xyz{"x", "y", "z"};
    // A last argument of -1 joins through the end, and one that is too large is clamped. A start
    // at or past the size, such as 3 or 7 here, gives an empty string.
    EXPECT_EQ(tarq::join(",", xyz, 1, -1), "y,z");
    EXPECT_EQ(tarq::join(", ", xyz), "x, y, z");
    EXPECT_EQ(tarq::join(",", xyz, 0, 2), "x,y");
    EXPECT_EQ(tarq::join(",", xyz, 1, 99), "y,z");
    EXPECT_EQ(tarq::join(",", xyz, 3, 1), "");
    EXPECT_EQ(tarq::join(",", xyz, 7, -1), "");
}

TEST(strings, trimming_and_line_ends) {
    struct {
        // trim removes space, tab, CR and LF at both ends but leaves \v and \f. strip_line_end
        // takes one line end and strip_newlines all trailing ones, so "x\n\n" becomes "x\n" and
        // "x". LF CR is not a pair: strip_line_end removes only the CR.
        std::string in, trimmed, line_end_stripped, newlines_stripped;
    } cases[] = {
        {"  a b \t", "a b", "  a b \t", "  a b \t"},
        {" \t\r\n ", "", " \t\r\n ", " \t\r\n "},
        {"\va\f", "\va\f", "\va\f", "\va\f"},
        {"x\r\n", "x", "x", "x"},
        {"x\n\n", "x", "x\n", "x"},
        {"x\r", "x", "x", "x"},
        {"x\n\r", "x", "x\n", "x"},
        {"", "", "", ""},
    };
    for (const auto& c : cases) {
        // The three functions edit their argument in place, so each needs its own copy.
        std::string t = c.in, l = c.in, n = c.in;
        tarq::trim(t);
        tarq::strip_line_end(l);
        tarq::strip_newlines(n);
        EXPECT_EQ(t, c.trimmed) << c.in;
        EXPECT_EQ(tarq::trim_view(c.in), c.trimmed);
        EXPECT_EQ(l, c.line_end_stripped) << c.in;
        EXPECT_EQ(n, c.newlines_stripped) << c.in;
    }
}

TEST(strings, lines) {
    // The literal is in two parts because a hex escape swallows all hex digits after it, including
    // the "a". The byte order mark is skipped, CRLF ends "a", the lone CR ends an empty line, and
    // the final LF adds no line.
    EXPECT_EQ(tarq::split_lines("\xEF\xBB\xBF"
                                "a\r\n\rb\n"),
              (strings{"a", "", "b"}));
    EXPECT_EQ(tarq::split_lines(""), strings{});
    EXPECT_EQ(tarq::split_lines("a\n\nb"), (strings{"a", "", "b"}));
    EXPECT_EQ(tarq::split_lines("\n"), (strings{""}));

    const std::string text = "ab\r\ncd";
    const char* cursor = text.data();
    const char* end = text.data() + text.size();
    // The return value is where the line's text ends, offset 2, while cursor moves past the CRLF
    // to offset 4. On an unterminated last line both are end.
    EXPECT_EQ(tarq::next_line_end(cursor, end), text.data() + 2);
    EXPECT_EQ(cursor, text.data() + 4);
    EXPECT_EQ(tarq::next_line_end(cursor, end), end);
    EXPECT_EQ(cursor, end);
}

TEST(strings, prefixes_case_and_numbers) {
    EXPECT_TRUE(tarq::starts_with("abc", "ab"));
    EXPECT_FALSE(tarq::starts_with("a", "ab"));
    EXPECT_TRUE(tarq::ends_with("abc", "bc"));
    EXPECT_FALSE(tarq::ends_with("c", "bc"));
    EXPECT_EQ(tarq::to_upper("aBz1-"), "ABZ1-");

    // Leading blanks are skipped and parsing stops at the first non-digit. Too large a number is
    // clamped to the int maximum, and text without a number gives 0, which a caller cannot tell
    // from a real zero.
    struct {
        const char* text;
        int value;
    } ints[] = {{"42", 42}, {"  -7xyz", -7}, {"x1", 0},
                {"", 0},    {"+3", 3},       {"99999999999", 2147483647}};
    for (const auto& c : ints)
        EXPECT_EQ(tarq::parse_int(c.text), c.value) << c.text;

    EXPECT_EQ(tarq::hex_value('7'), 7);
    EXPECT_EQ(tarq::hex_value('b'), 11);
    EXPECT_EQ(tarq::hex_value('F'), 15);
    EXPECT_EQ(tarq::hex_value('g'), 0);
}

TEST(strings, templates) {
    tarq::text_template t;
    t.args = {{1, "X"}, {2, "Y"}};
    // $n$ becomes the argument with key n and $$ a single dollar. An unknown key or a name that is
    // no number expands to nothing; an unclosed $ vanishes but the text after it stays.
    struct {
        const char* text;
        const char* expanded;
    } cases[] = {
        {"a$1$b", "aXb"}, {"a$$b", "a$b"}, {"a$b", "ab"},   {"a$7$b", "ab"},
        {"$2$$1$", "YX"}, {"$x$", ""},     {"end$", "end"}, {"no placeholders", "no placeholders"},
    };
    for (const auto& c : cases) {
        // The same object serves all rows, so assign must replace the old text while args stay.
        t.assign(c.text);
        EXPECT_TRUE(t.set);
        EXPECT_EQ(tarq::expand_template(t), c.expanded) << c.text;
    }
}

class glob_fixture : public testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name into its argument, so this must be a writable array.
        char tmpl[] = "/tmp/tarq_glob_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        for (const char* name : {"a.txt", "b.txt", "c.log", ".hidden"})
            ::close(::open((dir_ + "/" + name).c_str(), O_CREAT | O_WRONLY, 0600));
    }
    void TearDown() override {
        // rmdir removes only an empty directory, so this list has to match the one in SetUp.
        for (const char* name : {"a.txt", "b.txt", "c.log", ".hidden"})
            ::unlink((dir_ + "/" + name).c_str());
        ::rmdir(dir_.c_str());
        tarq::host::slots.file_access_hook_cell = nullptr;
    }

    static std::set<std::string> all(tarq::glob_iterator& it) {
        std::set<std::string> out;
        while (auto m = it.next())
            out.insert(*m);
        return out;
    }

    std::string dir_;
};

std::vector<std::pair<std::string, uint32_t>> hook_calls;

TEST_F(glob_fixture, matches_skip_dot_entries_and_announce_the_pattern) {
    // The slot keeps this object's address until TearDown, which runs after the test body's locals
    // are gone, hence static.
    static tarq::file_access_hook hook{[](const char* path, std::size_t n, uint32_t kind) {
        hook_calls.emplace_back(std::string(path, n), kind);
    }};
    tarq::host::slots.file_access_hook_cell = &hook;
    hook_calls.clear();

    tarq::glob_iterator txt(dir_ + "/*.txt");
    ASSERT_TRUE(txt.valid());
    EXPECT_EQ(all(txt), (std::set<std::string>{dir_ + "/a.txt", dir_ + "/b.txt"}));
    EXPECT_FALSE(txt.next());
    // One announcement covers the whole iteration and carries the pattern, not the matches.
    ASSERT_EQ(hook_calls.size(), 1u);
    EXPECT_EQ(hook_calls[0], (std::pair<std::string, uint32_t>{dir_ + "/*.txt", 2}));

    tarq::glob_iterator dots(dir_ + "/.*");
    // The pattern also fits "." and "..", which the iterator leaves out.
    EXPECT_EQ(all(dots), (std::set<std::string>{dir_ + "/.hidden"}));

    tarq::glob_iterator none(dir_ + "/*.none");
    EXPECT_FALSE(none.valid());
    EXPECT_FALSE(none.next());
}

} // namespace
