// The engine's parts on their own: the bounded inflater, the path checks.
#include <gtest/gtest.h>

#include "foundation/io/netbuf.h"
#include "foundation/io/zlib_filter.h"
#include "foundation/testing/fs_test_util.h"
#include "ft_engine/recv/bounded_inflater.h"
#include "ft_engine/recv/safe_path.h"

namespace ft_impl {
namespace {

TEST(FtInflater, StopsAtTheDeclaredLength) {
    tarq::zlib_compress deflater(false);
    netbuf first, bomb;
    const std::string text(10, 'a');
    deflater.push(first, text.data(), text.size());
    // The sync pushes out what the deflater still buffers, so this piece inflates in full while
    // the stream stays open for the next one.
    deflater.sync(first);
    // 40 MiB of zeros compress to about 40 KiB: more than one packet may hold.
    const std::string zeros(40u << 20, '\0');
    // This piece continues the stream that first began, so the inflater below has to take first
    // before it.
    deflater.push(bomb, zeros.data(), zeros.size());
    deflater.sync(bomb);
    ASSERT_LT(bomb.size(), 100000u);

    bounded_inflater inflater;
    netbuf out;
    EXPECT_TRUE(inflater.inflate(first, 10, out));
    EXPECT_EQ(out.to_string(), text);
    netbuf big;
    // The length passed in is a ceiling on the output. The zeros run past it, so the call fails,
    // and big stays empty instead of holding a partial result.
    EXPECT_FALSE(inflater.inflate(bomb, max_packet_data, big));
    EXPECT_TRUE(big.empty());
    // A failed stream stays failed.
    netbuf after;
    EXPECT_FALSE(inflater.inflate(first, 10, after));
}

TEST(FtInflater, ExactLengthAndEmptyPieces) {
    tarq::zlib_compress deflater(false);
    netbuf piece, empty;
    const std::string data(16384, 'x');
    deflater.push(piece, data.data(), data.size());
    deflater.sync(piece);
    bounded_inflater inflater;
    netbuf out;
    // The length that is one byte short, 16,383, goes to a temporary inflater, because a failed
    // one refuses later input and the named one is still needed for the exact length.
    EXPECT_FALSE(bounded_inflater().inflate(piece, data.size() - 1, out));
    out.clear();
    EXPECT_TRUE(inflater.inflate(piece, data.size(), out));
    EXPECT_EQ(out.size(), data.size());
    netbuf none;
    // A piece of no bytes with a declared length of 0 succeeds in the middle of a stream too.
    EXPECT_TRUE(inflater.inflate(empty, 0, none));
    EXPECT_TRUE(none.empty());
}

TEST(FtSafePath, RelativePathsStayInside) {
    struct {
        const char* path;
        bool safe;
    } cases[] = {
        {"a", true},    {"a/b c/d", true}, {".dot", true},  {"-dash", true},      {"a\\b", true},
        {"", false},    {"/etc/x", false}, {"../x", false}, {"a/../../x", false}, {"a//b", false},
        {"./a", false}, {"a/.", false},    {"a/", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_safe_relative_path(c.path), c.safe) << c.path;

    tarq_test::temp_tree t;
    ASSERT_EQ(::mkdir(t.path("dest").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(t.path("dest/in").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(t.path("outside").c_str(), 0755), 0);
    // The link lies inside dest but leads out of it, so "link/file" looks harmless as text and is
    // caught only by looking at the disk.
    ASSERT_EQ(::symlink(t.path("outside").c_str(), t.path("dest/link").c_str()), 0);
    // The file itself need not exist, but its parent must: "missing/file" is refused because that
    // folder is not there.
    EXPECT_TRUE(parent_inside(t.path("dest"), "file"));
    EXPECT_TRUE(parent_inside(t.path("dest"), "in/file"));
    EXPECT_FALSE(parent_inside(t.path("dest"), "link/file"));
    EXPECT_FALSE(parent_inside(t.path("dest"), "missing/file"));
}

} // namespace
} // namespace ft_impl
