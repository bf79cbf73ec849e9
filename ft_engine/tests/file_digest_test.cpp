// The resume digests against md5sum(1), through a descriptor that is open
// for appending, as the receiving transfer holds its part file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "foundation/io/netbuf.h"
#include "foundation/testing/fs_test_util.h"
#include "ft_engine/files/file.h"
#include "ft_engine/resume/file_digest.h"

namespace {

// Hands the command's output to md5sum through the shell and keeps the first 32 characters, the
// hex digest, without the input name that follows. If the pipe cannot be opened the result is
// empty, which fails the comparison instead of passing it.
std::string md5sum(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen((command + " | md5sum").c_str(), "r")) {
        char buffer[128];
        while (std::fgets(buffer, sizeof buffer, p))
            out += buffer;
        ::pclose(p);
    }
    return out.substr(0, 32);
}

TEST(FileDigest, RangesMatchMd5sumAndLeaveTheOffset) {
    tarq_test::temp_tree tree;
    std::string content;
    // The letters run a, p, e and so on, since 7919 is 15 modulo 26. From i = 542,363 the product
    // exceeds 32 bits and wraps, which is defined for unsigned and merely shifts the pattern.
    for (unsigned i = 0; i < 700000; ++i) // more than two read blocks
        content += static_cast<char>('a' + (i * 7919u) % 26u);
    const std::string path = tree.write("part", content);
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "tail", 4), 4);
    // After the append the offset is 700,004, the end of the file. Digesting must leave it there,
    // although it reads from other places.
    const off_t offset = ::lseek(fd, 0, SEEK_CUR);
    // Ranges include from and exclude to: 1000 to 600000 is 599,000 bytes, beginning at byte 1001
    // in tail's count from one. An end of UINT64_MAX stops at the end of the file, and 5 to 5
    // gives the digest of no data.
    struct {
        uint64_t from, to;
        std::string oracle;
    } rows[] = {
        {0, 700004, "cat '" + path + "'"},
        {0, UINT64_MAX, "cat '" + path + "'"},
        {0, 262145, "head -c 262145 '" + path + "'"},
        {1000, 600000, "tail -c +1001 '" + path + "' | head -c 599000"},
        {5, 5, "printf ''"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(ft_impl::md5_of_range(fd, r.from, r.to), md5sum(r.oracle)) << r.oracle;
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), offset);
    ::close(fd);
    EXPECT_EQ(ft_impl::md5_of(netbuf::from_string("abc")), "900150983cd24fb0d6963f7d28e17f72");
    // A descriptor that cannot be read throws, so a failed read is not mistaken for an empty
    // range.
    EXPECT_THROW(ft_impl::md5_of_range(-1, 0, 1), tarq::exception);
}

TEST(FileDigest, PartFileHeldForAppendingIsDigestedThroughItsOwnHandle) {
    tarq_test::temp_tree tree;
    const std::string path = tree.write("x.file_part", "partial content");
    ft::file part;
    ASSERT_TRUE(part.open(path, ft::file_append));
    // The lock refuses the second open a comparison by path would need.
    ft::file second;
    std::string error;
    EXPECT_FALSE(second.open(path, ft::file_read, &error));
    EXPECT_EQ(error, "File is locked");
    EXPECT_EQ(ft_impl::md5_of_range(part.descriptor(), 0, part.size()),
              md5sum("printf 'partial content'"));
    // The file grows from 15 to 20 bytes while it is still open. The next digest sees the new
    // bytes, so a write has reached the descriptor by the time it returns.
    part.write(netbuf::from_string("+more"));
    EXPECT_EQ(ft_impl::md5_of_range(part.descriptor(), 0, UINT64_MAX),
              md5sum("printf 'partial content+more'"));
}

TEST(FileDigest, PartFileAgainstTheSendersDigest) {
    tarq_test::temp_tree tree;
    const std::string path = tree.write("part", "0123456789");
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND);
    ASSERT_GE(fd, 0);
    const std::string whole = ft_impl::md5_of(netbuf::from_string("0123456789"));
    // A matching digest is not enough for true. With "0123" held, which repeats the file's first
    // four bytes, the answer is false although the digest is right; "abcd" differs from those
    // bytes, and the digest decides.
    struct {
        const char* what;
        std::string held, sender;
        bool match;
    } rows[] = {
        {"nothing held, same digest", "", whole, true},
        {"nothing held, other digest", "", ft_impl::md5_of(netbuf::from_string("x")), false},
        {"held data that is the file's beginning", "0123", whole, false},
        {"held data of another beginning", "abcd", whole, true},
    };
    for (const auto& r : rows)
        EXPECT_EQ(ft_impl::digest_matches(fd, netbuf::from_string(r.held), r.sender), r.match)
            << r.what;
    ::close(fd);

    const netbuf held = netbuf::from_string("0123456789abc");
    // The first 10 of the 13 held bytes are dropped. A count equal to the size, or beyond it as
    // with 20, gives an empty buffer and no error.
    EXPECT_EQ(ft_impl::held_beyond(held, 10).to_string(), "abc");
    EXPECT_TRUE(ft_impl::held_beyond(held, 13).empty());
    EXPECT_TRUE(ft_impl::held_beyond(held, 20).empty());
}

} // namespace
