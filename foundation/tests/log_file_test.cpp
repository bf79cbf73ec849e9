/*
 * Checks the steps that turn messages into log file bytes, each called directly with fixed input:
 * escaping, time stamps, collapsing of repeats and trimming. No logger runs here, so exact bytes
 * and offsets can be compared.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "foundation/log/log_file.h"

namespace {

// Bytes below 0x20 become a backtick and two hex digits. The backtick is escaped as well, which
// keeps the result reversible.
TEST(LogFile, Escape) {
    struct {
        std::string in, want;
    } rows[] = {
        {"plain text", "plain text"},
        {"a\tb", "a`09b"},
        {"tick`", "tick`60"},
        {std::string("\x00\x1f", 2), "`00`1f"},
        {"\n\r", "`0a`0d"},
        {"\xc3\xa9 \x7f \x80", "\xc3\xa9 \x7f \x80"}, // bytes 0x7f and above stay
    };
    for (const auto& r : rows)
        EXPECT_EQ(tarq::log_escape(r.in), r.want);
}

TEST(LogFile, Stamp) {
    EXPECT_EQ(tarq::log_stamp(0), "1970-01-01T00:00:00Z");
    // The time is in milliseconds and the fraction is cut, not rounded: the 559 ms here do not
    // push the seconds to 01.
    EXPECT_EQ(tarq::log_stamp(1798384320559), "2026-12-27T15:12:00Z");
    // Years outside four digits do not fit 20 characters.
    EXPECT_EQ(tarq::log_stamp(int64_t{253402300800} * 1000), "N"); // year 10000
    EXPECT_EQ(tarq::log_stamp(-int64_t{62198755200} * 1000), "N"); // before year 0
}

TEST(LogFile, RepeatsCollapseIntoOneCounterLine) {
    tarq::log_repeat_collapser c;
    const std::string s1 = "2026-01-01T00:00:01Z", s2 = "2026-01-01T00:00:02Z",
                      s3 = "2026-01-01T00:00:03Z";
    const std::string text = " the same message\n";
    // The distance is how many bytes back from the end the new bytes belong. The first repeat is
    // appended (0); the second replaces the previous counter line, which is 20 stamp bytes plus
    // 17, so 37.
    struct {
        std::string line;
        std::string bytes;
        std::size_t distance;
    } steps[] = {
        {s1 + text, s1 + text, 0},
        {s2 + text, s2 + " -          1 - \n", 0},
        {s3 + text, s3 + " -          2 - \n", 37},
        {s3 + " another message\n", s3 + " another message\n", 0},
        {s3 + " another message\n", s3 + " -          1 - \n", 0},
    };
    for (const auto& st : steps) {
        auto out = c.add(st.line, 20);
        EXPECT_EQ(out.bytes, st.bytes);
        EXPECT_EQ(out.distance, st.distance);
    }
    // A line shorter than stamp + 17 bytes is never collapsed.
    tarq::log_repeat_collapser d;
    d.add(s1 + " short\n", 20);
    EXPECT_EQ(d.add(s1 + " short\n", 20).bytes, s1 + " short\n");
}

TEST(LogFile, TrimKeepsNewestHalf) {
    char path[] = "/tmp/tarq_trim_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string content;
    for (int i = 0; content.size() < 300000; ++i)
        content += "line " + std::to_string(i) + "\n";
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    tarq::log_trim_file(fd, content.size(), 1000000); // under the cap: untouched
    EXPECT_EQ(lseek(fd, 0, SEEK_END), static_cast<off_t>(content.size()));
    // Over the cap, the file shrinks to half the cap (262144 / 2 = 131072), not half its own size.
    // The cut is made by bytes, so the first kept line may be partial.
    tarq::log_trim_file(fd, content.size(), 262144);
    // The buffer is larger than the expected rest, so a file that kept too much would show in the
    // count read.
    std::string kept(200000, '\0');
    const ssize_t n = pread(fd, kept.data(), kept.size(), 0);
    ASSERT_EQ(n, 131072);
    kept.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(kept, content.substr(content.size() - 131072));
    close(fd);
    unlink(path);
}

} // namespace
