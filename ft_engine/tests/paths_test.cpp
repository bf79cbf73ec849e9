/*
 * Checks how received paths and files are handled, mostly against a real temporary folder tree:
 * peer path text is normalised, a relative path is accepted or refused for a destination, and
 * finished files and folders are moved to their final names. The typical test builds a
 * `temp_tree`, calls the code, then reads the disk back, so content and leftovers are checked as
 * well as return values. Behaviour that depends on a flag is set with `scoped_flag` in the block
 * that needs it. Two tests also depend on process-wide state, counting or using up file
 * descriptors, so other threads opening files meanwhile would disturb them.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/abi/plugin.h"
#include "foundation/flag/testing/scoped_flag.h"
#include "foundation/testing/fs_test_util.h"
#include "foundation/testing/log_capture.h"
#include "ft_engine/files/at_path.h"
#include "ft_engine/files/destination_dir.h"
#include "ft_engine/files/file.h"
#include "ft_engine/files/move_ops.h"
#include "ft_engine/files/path_ops.h"
#include "ft_engine/files/tmp_cleanup.h"
#include "host/stand_in_host.h"

namespace {

using ft_misc::path_check;
using tarq_test::temp_tree;
namespace fs = std::filesystem;

// The whole text is what names the flag to `scoped_flag`, so it is a key and not a description:
// rewording it would set some other flag.
constexpr const char* slashes_flag =
    "2021-08-20 PELMORA-5836 support listing files and folders with slashes in their name";

// Reads in binary so that bytes compare exactly. A file that cannot be opened gives an empty
// string, so a comparison with "" would not tell a missing file from an empty one.
std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ProcessPath, NormalisesPeerPaths) {
    struct case_t {
        bool slashes;
        std::string in, out;
        bool changed;
    };
    // With the flag off, a drive prefix is dropped, backslashes become slashes, repeated slashes
    // fold and a trailing slash goes: "C:\Users\me\dir\" ends as "/Users/me/dir". "C:" alone has
    // nothing left after the drive and becomes the root "/", which itself keeps its slash.
    const std::vector<case_t> cases = {
        {false, "C:\\Users\\me\\dir\\", "/Users/me/dir", true},
        {false, "/a//b///c", "/a/b/c", true},
        {false, "/", "/", false},
        {false, "C:", "/", true},
        {false, "/a/b/", "/a/b", true},
        {false, "/a/b", "/a/b", false},
        {true, "/a\\b/", "/a\\b", true}, // a backslash is a name character
        {true, "/a\\b", "/a\\b", false},
    };
    for (const auto& c : cases) {
        flag::testing::scoped_flag f(slashes_flag, c.slashes);
        std::string p = c.in;
        // The path is edited in place, and the result says only whether its text changed, so false
        // for "/a/b" is not a failure.
        EXPECT_EQ(process_path(p), c.changed) << c.in;
        EXPECT_EQ(p, c.out) << c.in;
    }
}

TEST(ProcessPath, LogsFoldedSeparatorsOnce) {
    flag::testing::scoped_flag f(slashes_flag, false);
    tarq_test::log_capture log;
    std::string p = "/a//b///c";
    EXPECT_TRUE(process_path(p));
    const auto lines = log.lines();
    // The input has two runs to fold, "//" and "///", yet one line is expected. It carries the
    // path as it came in, not the folded form.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "process_path: double path separators fixed: /a//b///c");
}

TEST(PathTexts, CleanAbsoluteNamesAndFolders) {
    // One trailing slash is still clean, two are not, and "." or ".." as a component is refused
    // even where it would resolve harmlessly. The explicit length 5 keeps the zero byte inside the
    // string; without it the text would end at "/a", which is clean.
    const std::vector<std::pair<std::string, bool>> clean = {
        {"/a/b/", true},    {"/a/b", true},
        {"/", true},        {"", false},
        {"a/b", false},     {"/a//b", false},
        {"/a/../b", false}, {"/a/./b", false},
        {"/a/b//", false},  {std::string("/a\0/b", 5), false},
    };
    for (const auto& [in, expected] : clean) {
        std::string p = in;
        EXPECT_EQ(ft_misc::is_clean_absolute_path(p), expected) << in;
    }
    struct name_case {
        bool slashes;
        std::string path, dir, file;
    };
    // A bare name has the folder ".", and an entry of the root has "/". The flag decides whether a
    // backslash separates: when on, "a/b\c" splits into "a" and "b\c"; when off, "a\b" splits into
    // "a" and "b".
    const std::vector<name_case> names = {
        {true, "/x", "/", "x"},        {true, "x", ".", "x"},     {true, "/a/b", "/a", "b"},
        {true, "a/b\\c", "a", "b\\c"}, {false, "/x", "/", "x"},   {false, "x", ".", "x"},
        {false, "/a/b", "/a", "b"},    {false, "a\\b", "a", "b"},
    };
    for (const auto& c : names) {
        flag::testing::scoped_flag f(slashes_flag, c.slashes);
        EXPECT_EQ(ft_misc::dir_name(c.path), c.dir) << c.path;
        EXPECT_EQ(ft_misc::file_name(c.path), c.file) << c.path;
    }
}

TEST(PathTexts, FreeNames) {
    temp_tree t;
    t.write("report.txt", "");
    t.write("report(1).txt", "");
    t.write("archive.tar.gz", "");
    t.write("noext", "");
    ::symlink("/nonexistent", t.path("dangling(1)").c_str()); // a dangling link is taken
    struct case_t {
        std::string path;
        int64_t n;
        std::string name;
    };
    // Only the last component of the path matters, and it is looked up in the folder passed
    // separately, so "/peer/report.txt" is tested against the temporary root. The number is the
    // first one to try, with 0 meaning the plain name: report.txt and report(1).txt are taken, so
    // both starts end at report(2).txt. It goes before the last extension, hence
    // "archive.tar(1).gz".
    const std::vector<case_t> cases = {
        {"/peer/report.txt", 1, "report(2).txt"},
        {"report.txt", 0, "report(2).txt"},
        {"archive.tar.gz", 1, "archive.tar(1).gz"},
        {"noext", 1, "noext(1)"},
        {"fresh.txt", 0, "fresh.txt"},
        {"dangling", 1, "dangling(2)"},
    };
    for (const auto& c : cases) {
        std::string name;
        EXPECT_TRUE(ft_misc::unique_name(c.path, t.root(), c.n, name));
        EXPECT_EQ(name, c.name) << c.path;
    }
    const std::string r = ft_misc::random_name();
    EXPECT_EQ(r.size(), 8u);
    EXPECT_EQ(r.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos);
    // Eight characters from a set of 36 allow about 2.8 trillion names, so if they are drawn
    // evenly, two equal names in a row are not a realistic cause of failure here.
    EXPECT_NE(r, ft_misc::random_name());
}

TEST(ReceivedPaths, RefusedFormsAndEscapes) {
    temp_tree t;
    const std::string dest = t.mkdir("dest");
    const std::string outside = t.mkdir("outside");
    t.mkdir("dest/sub");
    t.write("outside/victim", "untouched");
    ::symlink(outside.c_str(), (dest + "/to_outside").c_str());
    ::symlink((outside + "/victim").c_str(), (dest + "/file_link").c_str());
    ::symlink((dest + "/sub").c_str(), (dest + "/to_sub").c_str());
    ::symlink("../..", (dest + "/sub/up").c_str());
    struct case_t {
        std::string relative;
        path_check expected;
    };
    // The malformed rows can be refused from their text alone. The other refusals depend on the
    // disk: a link in a folder step gives `outside_destination`, while a link as the last
    // component gives `symbolic_link`. "sub/up" points to "../..", which from dest/sub is the
    // temporary root, so "sub/up/outside/x" would reach the neighbouring folder although the path
    // has no ".." in it.
    const std::vector<case_t> cases = {
        {"a.txt", path_check::ok},
        {"sub/a.txt", path_check::ok},
        {"new/deeper/a.txt", path_check::ok},              // folders made later, each checked again
        {"to_sub/a.txt", path_check::outside_destination}, // no link is followed, even inside
        {"sp ace/[x]*/-lead/.dot/\xc3\xa9", path_check::ok},
        {"", path_check::malformed},
        {"/etc/passwd", path_check::malformed},
        {"../x", path_check::malformed},
        {"a/../../x", path_check::malformed},
        {"./a", path_check::malformed},
        {"a//b", path_check::malformed},
        {"a/", path_check::malformed},
        {std::string("a\0b", 3), path_check::malformed},
        {"to_outside/victim", path_check::outside_destination},
        {"to_outside/new/x", path_check::outside_destination},
        {"sub/up/outside/x", path_check::outside_destination},
        {"file_link", path_check::symbolic_link},
        {"to_outside", path_check::symbolic_link},
    };
    ft::destination_dir destination;
    ASSERT_TRUE(destination.open(dest));
    for (const auto& c : cases) {
        ft::at_path out;
        // With false no folders are made, so "new/deeper/a.txt" is accepted while "new" does not
        // exist yet. The creating form is tested after the loop.
        const path_check got = destination.place(c.relative, false, out);
        EXPECT_EQ(got, c.expected) << c.relative;
        EXPECT_EQ(ft_misc::path_refused(got), c.expected != path_check::ok);
        if (got == path_check::ok) {
            EXPECT_EQ(out.path, dest + "/" + c.relative);
        }
    }
    // Here the full path is checked. The ".." is refused even though "new" is missing, so there is
    // nothing on disk to resolve it against; the destination folder itself counts as inside.
    EXPECT_EQ(ft_misc::check_inside(dest, dest + "/new/../../outside/x"), path_check::malformed);
    EXPECT_EQ(ft_misc::check_inside(dest, dest), path_check::ok);
    // Missing folders are made only when asked, one step at a time.
    ft::at_path made;
    EXPECT_EQ(destination.place("new/deeper/a.txt", true, made), path_check::ok);
    EXPECT_TRUE(fs::is_directory(dest + "/new/deeper"));
    // The link is refused before the step behind it is made. A check that came after creating the
    // folders would leave "made" in the outside folder.
    EXPECT_EQ(destination.place("to_outside/made/x", true, made), path_check::outside_destination);
    EXPECT_FALSE(fs::exists(outside + "/made"));
    EXPECT_EQ(read_all(outside + "/victim"), "untouched");
}

// A tree nested far deeper than the folders a destination keeps open: each
// header makes only its own new folder, the descriptors held stay few, a
// header back near the top still lands in its place, and a path that would
// pass PATH_MAX is refused.
TEST(ReceivedPaths, DeepTreesHoldFewDescriptorsAndEndAtPathMax) {
    temp_tree t;
    const std::string dest = t.mkdir("dest");
    // Listing /proc/self/fd opens a descriptor that appears in the listing too. Both counts
    // include it, so it cancels out in the comparison.
    const auto open_descriptors = [] {
        return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
    };
    ft::destination_dir destination;
    ASSERT_TRUE(destination.open(dest));
    // Counted after `open`, so descriptors the destination holds from the start belong to the
    // baseline and only growth is measured.
    const auto before = open_descriptors();
    std::string folder = "d";
    std::size_t depth = 0;
    for (;; folder += "/d") {
        std::vector<std::string> created;
        ft::at_path out;
        const path_check got = destination.place(folder + "/f", true, out, &created);
        // This is the length of destination, slash, folder and "/f". PATH_MAX includes the
        // terminating zero byte, so with a limit of 4096 a path of 4095 bytes still passes and one
        // of 4096 is refused.
        if (dest.size() + 1 + folder.size() + 2 >= PATH_MAX) {
            EXPECT_EQ(got, path_check::malformed) << folder.size();
            break;
        }
        ASSERT_EQ(got, path_check::ok) << folder.size();
        // `created` is new in each round, so equality with one path shows that folders made in
        // earlier rounds are not reported again.
        ASSERT_EQ(created, std::vector<std::string>{dest + "/" + folder});
        ++depth;
    }
    // Each level costs two bytes, so with a PATH_MAX of 4096 the depth passes 2000 only while the
    // destination path is at most 91 bytes long. A long temporary folder path would fail this line
    // without any fault in the placing.
    EXPECT_GT(depth, 2000u);
    EXPECT_LE(open_descriptors(), before + 8);
    ft::at_path near_top;
    // After the deep descent this goes back to the third level. Placing does not create "top"
    // itself; the returned `at_path` is then used to make it, which shows that it refers to the
    // right parent.
    ASSERT_EQ(destination.place("d/d/top", false, near_top), path_check::ok);
    ASSERT_TRUE(near_top.make_folder(0755));
    EXPECT_TRUE(fs::is_directory(dest + "/d/d/top"));
}

// A tree removed with every descriptor of the process in use: the removal
// takes the few held back for it, and a link inside is removed, not followed.
TEST(AtPath, RemoveTreeWithoutAFreeDescriptor) {
    temp_tree t;
    t.mkdir("outside");
    t.write("outside/victim", "untouched");
    std::string deep = "recv";
    for (int i = 0; i < 12; ++i) {
        deep += "/d" + std::to_string(i);
        t.mkdir(deep);
        t.write(deep + "/f", "x");
    }
    t.write("recv/d0/g", "y");
    ASSERT_EQ(::symlink(t.path("outside").c_str(), t.path("recv/d0/link").c_str()), 0);
    // Taken while descriptors are still free, so that only the removal has to work without one.
    const ft::at_path place = ft::place_of(t.path("recv"));
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::vector<int> filler;
    struct rlimit tight = saved;
    // A high soft limit would make the filling loop very long, so it is capped at 4096; a lower
    // one is kept. The hard limit is untouched, which lets the saved soft limit be put back
    // afterwards.
    tight.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 4096);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    // Duplicates descriptor 0 until the table is full. If descriptor 0 were closed, the loop would
    // stop at once with another error, which the EMFILE check below would show.
    for (int fd; (fd = ::dup(0)) >= 0;)
        filler.push_back(fd);
    const int exhausted = errno;
    // The result is only stored here. The checks wait until the fillers are closed and the limit
    // is restored, because reading the victim file needs a descriptor itself.
    const bool removed = place.remove_tree();
    for (int fd : filler)
        ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(exhausted, EMFILE);
    EXPECT_TRUE(removed) << std::strerror(errno);
    EXPECT_FALSE(fs::exists(t.path("recv")));
    EXPECT_EQ(read_all(t.path("outside/victim")), "untouched");
}

TEST(MoveFiles, AsideAndFreeTargetNames) {
    temp_tree t;
    const std::string target = t.write("a.txt", "old");
    std::string saved;
    EXPECT_TRUE(ft_impl::backup_target(ft::place_of(target), &saved));
    // The old content is found under the first free numbered name beside the target, and its full
    // path is handed back.
    EXPECT_EQ(saved, t.path("a(1).txt"));
    EXPECT_EQ(read_all(saved), "old");
    EXPECT_EQ(ft_impl::target_exists(target), 1);
    t.write("a.txt", "new");
    EXPECT_EQ(ft_impl::target_exists(target), 2);

    // The number comes from what is taken in the target's folder, where a.txt and a(1).txt exist,
    // while the "sub/" prefix of the passed name is kept. With the flag below turned off, the same
    // call drops the prefix and gives "a(2).txt".
    std::string name = "sub/a.txt";
    EXPECT_TRUE(ft_impl::unique_target_name(target, name));
    EXPECT_EQ(name, "sub/a(2).txt");
    name = "a.txt";
    EXPECT_TRUE(ft_impl::unique_target_name(target, name));
    EXPECT_EQ(name, "a(2).txt");
    {
        flag::testing::scoped_flag off(
            "2021-04-19 PELMORA-5743 save conflict files to the correct location", false);
        name = "sub/a.txt";
        EXPECT_TRUE(ft_impl::unique_target_name(target, name));
        EXPECT_EQ(name, "a(2).txt");
    }
    std::string moved_as;
    EXPECT_FALSE(MoveFileChanged(t.path("missing"), t.root(), 1, moved_as));
}

TEST(MoveFiles, PartFileOntoItsTarget) {
    temp_tree t;
    const std::string target = t.write("f.bin", "old");
    t.write("f.bin.file_part", "new");
    const ft::at_path place = ft::place_of(target), part = ft::place_of(target + ".file_part");
    EXPECT_TRUE(ft_misc::move_part_file(place, part));
    EXPECT_EQ(read_all(target), "new");
    EXPECT_FALSE(fs::exists(target + ".file_part"));

    // A target that someone reads stays, and so does the part file.
    t.write("f.bin.file_part", "newer");
    ft::file reader;
    ASSERT_TRUE(reader.open(target, ft::file_read));
    EXPECT_FALSE(ft_misc::move_part_file(place, part));
    EXPECT_EQ(read_all(target), "new");
    EXPECT_EQ(read_all(target + ".file_part"), "newer");
    reader.close();

    bool restored = false;
    // With the reader closed the new content does reach the target, so the false result comes from
    // the callback. A caller must not take false to mean that the target is unchanged.
    EXPECT_FALSE(ft_misc::move_part_file(place, part, [&] {
        restored = true;
        return false;
    }));
    EXPECT_TRUE(restored);
    EXPECT_EQ(read_all(target), "newer");
}

TEST(MoveFiles, PartNamesFitTheLongestFolderEntry) {
    temp_tree t;
    EXPECT_EQ(ft_impl::part_path_of("/d/f.bin"), "/d/f.bin.file_part");
    const std::string plain = std::string(244, 'a'); // with the suffix: 254
    std::string accents;
    for (int i = 0; i < 127; ++i)
        accents += "\xc3\xa9"; // 254 bytes of two-byte characters
    // The suffix is 10 bytes, so 244 bytes of name give 254 and stay whole. At 245 the sum is 255,
    // which would still fit but is cut all the same: a part name of exactly NAME_MAX bytes
    // therefore marks a cut one, and whole names stay shorter.
    struct {
        std::string name;
        bool kept_whole;
    } cases[] = {{plain, true},          {plain + "b", false},
                 {plain + "bc", false},  {std::string(250, 'l'), false},
                 {accents + "x", false}, {std::string(255, 'm'), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.size());
        const std::string part = ft_impl::part_path_of(t.root() + "/" + c.name);
        const std::string part_name = part.substr(t.root().size() + 1);
        EXPECT_EQ(part_name.size() == std::size_t{NAME_MAX}, !c.kept_whole);
        EXPECT_LE(part_name.size(), std::size_t{NAME_MAX});
        EXPECT_EQ(part_name == c.name + ".file_part", c.kept_whole);
        EXPECT_EQ(part, ft_impl::part_path_of(t.root() + "/" + c.name)); // a resume finds it
        // The cut never splits a character, and the file can be made.
        if (!c.kept_whole) {
            // The last "~" ends the beginning that was kept; searching from the back allows for a
            // "~" in the name itself. The offset is valid in both strings because they are equal
            // up to it.
            const std::size_t kept = part_name.rfind('~');
            EXPECT_EQ(part_name.substr(0, kept), c.name.substr(0, kept));
            // In UTF-8 a continuation byte has the top bits 10. The first byte left out must not
            // be one: for the pair C3 A9, cutting before C3 is fine, while cutting before A9 would
            // split the character.
            EXPECT_NE(static_cast<unsigned char>(c.name[kept]) & 0xC0, 0x80u);
        }
        std::ofstream(part) << "part";
        EXPECT_TRUE(fs::exists(part));
    }
    // Two long names with one beginning still have two part files.
    EXPECT_NE(ft_impl::part_path_of("/d/" + std::string(250, 'l') + "1"),
              ft_impl::part_path_of("/d/" + std::string(250, 'l') + "2"));
    // A peer that names a file as another's cut part name gets its own part file.
    const std::string cut = ft_impl::part_path_of("/d/" + std::string(250, 'l'));
    const std::string chosen = cut.substr(0, cut.size() - std::string_view(".file_part").size());
    // The length rule keeps these apart. `chosen` has a 245-byte name, so adding the suffix would
    // rebuild `cut` exactly, but at that length the name is cut again and differs. One byte
    // shorter it stays whole, at 254 bytes, and cannot equal a name of 255.
    for (const std::string& name : {chosen, chosen.substr(0, chosen.size() - 1)})
        EXPECT_NE(ft_impl::part_path_of(name), cut) << name.size();
}

TEST(MoveFiles, FolderTreeMergesAndKeepsDotFiles) {
    temp_tree t;
    t.mkdir("recv");
    t.write("recv/a.txt", "a");
    t.write("recv/.hidden", "h");
    t.mkdir("recv/sub");
    t.write("recv/sub/x", "x");
    t.mkdir("recv/empty");
    t.mkdir("dest/sub");
    t.write("dest/sub/z", "z");
    ft_misc::mover m;
    std::string first;
    ASSERT_TRUE(ft_misc::move_directory(m, ft::place_of(t.path("recv")),
                                        ft::place_of(t.path("dest")), first));
    // The order in which a folder lists its entries is not fixed, so with several entries only the
    // presence of a first path can be checked. The second move below has one file, and there the
    // exact path is compared.
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(read_all(t.path("dest/a.txt")), "a");
    EXPECT_EQ(read_all(t.path("dest/.hidden")), "h");
    EXPECT_EQ(read_all(t.path("dest/sub/x")), "x");
    EXPECT_EQ(read_all(t.path("dest/sub/z")), "z");
    EXPECT_TRUE(fs::is_directory(t.path("dest/empty")));
    EXPECT_EQ(m.folders.at(t.path("dest/sub")).path, t.path("dest/sub"));
    // The replace-or-save answer renames: the rename map records it.
    t.mkdir("recv2");
    t.write("recv2/a.txt", "second");
    // The callback does the move itself and reports the name it used through `new_name`. The mover
    // then records the intended path as key and the real one as value, a.txt to a(1).txt.
    m.replace_or_save = [](ft_misc::mover&, const ft::at_path& source, const ft::at_path& target,
                           std::string& new_name) {
        new_name = "a(1).txt";
        source.move_to(target.sibling(new_name));
        return true;
    };
    // `first` still holds the path from the previous move, and the next check must see the one set
    // by this call.
    first.clear();
    ASSERT_TRUE(ft_misc::move_directory(m, ft::place_of(t.path("recv2")),
                                        ft::place_of(t.path("dest")), first));
    EXPECT_EQ(first, t.path("dest/a(1).txt"));
    EXPECT_EQ(m.renamed.at(t.path("dest/a.txt")), t.path("dest/a(1).txt"));
    EXPECT_EQ(read_all(t.path("dest/a(1).txt")), "second");
}

// dest/sub already exists as a link to a folder, so merging recv/sub into it by name would write x
// into the outside folder. The move has to report failure instead.
TEST(MoveFiles, FolderTreeNeverFollowsALinkOut) {
    temp_tree t;
    t.mkdir("outside");
    t.mkdir("recv/sub");
    t.write("recv/sub/x", "x");
    t.mkdir("dest");
    ::symlink(t.path("outside").c_str(), t.path("dest/sub").c_str());
    ft_misc::mover m;
    std::string first;
    EXPECT_FALSE(ft_misc::move_directory(m, ft::place_of(t.path("recv")),
                                         ft::place_of(t.path("dest")), first));
    EXPECT_FALSE(fs::exists(t.path("outside/x")));
}

TEST(MoveFiles, FolderTreeMovesEveryEntryButTheOneNotPlaced) {
    temp_tree t;
    t.mkdir("recv");
    t.mkdir("dest");
    // Each file contains its own name, so content landing under the wrong name would be noticed.
    for (const char* name : {"a", "b", "c", "d"})
        t.write(std::string("recv/") + name, name);
    t.write("dest/b", "kept");
    ft_misc::mover m;
    // b is declined (a conflict without a question); c fails to move.
    m.replace_or_save = [](ft_misc::mover&, const ft::at_path& source, const ft::at_path& target,
                           std::string&) {
        if (target.exists()) return false;
        if (source.name == "c") throw tarq::exception("c cannot be moved");
        source.move_to(target);
        return true;
    };
    std::string first;
    EXPECT_FALSE(ft_misc::move_directory(m, ft::place_of(t.path("recv")),
                                         ft::place_of(t.path("dest")), first));
    EXPECT_EQ(read_all(t.path("dest/a")), "a");
    EXPECT_EQ(read_all(t.path("dest/b")), "kept");
    EXPECT_EQ(read_all(t.path("dest/d")), "d");
    EXPECT_TRUE(m.declined);
    EXPECT_EQ(m.failures, std::vector<std::string>{"c cannot be moved"});
    EXPECT_EQ(read_all(t.path("recv/b")), "b");
    EXPECT_EQ(read_all(t.path("recv/c")), "c");
}

TEST(TmpCleanup, WalksBackToTheFirstEmptyEntry) {
    temp_tree t;
    const std::string a = t.write("a", ""), b = t.write("b", ""), c = t.write("c", "");
    const std::string d = t.mkdir("d"), e = t.mkdir("e");
    // The list is worked from the back: the missing path is passed over, c and b are removed, and
    // the empty entry stops the walk before a. Entries ahead of an empty one are thus kept.
    ft_clean::remove_tmp_files({a, "", b, c, t.path("missing")});
    EXPECT_TRUE(fs::exists(a));
    EXPECT_FALSE(fs::exists(b));
    EXPECT_FALSE(fs::exists(c));
    EXPECT_FALSE(fs::exists(t.path("missing")));
    t.write("e/keep", "");
    // e comes first from the back and stays because it holds a file, yet d is still removed, so a
    // folder that cannot go does not stop the walk.
    ft_clean::remove_tmp_dirs({"", d, e});
    EXPECT_FALSE(fs::exists(d));
    EXPECT_TRUE(fs::exists(e)); // only empty folders go
}

TEST(SessionStatus, InactiveOnlyForAnotherText) {
    {
        host::stand_in_host h;
        plugin::set_host(&h);
        EXPECT_FALSE(ft_misc::win_session_inactive()); // unset
        // An unset or empty status counts as active, so a host that reports nothing does not make
        // the session look inactive. Of these texts only "locked" does.
        for (const auto& [text, inactive] : std::vector<std::pair<std::string, bool>>{
                 {"active", false}, {"", false}, {"locked", true}}) {
            h.tree().set_text("win_session_status", text);
            EXPECT_EQ(ft_misc::win_session_inactive(), inactive) << text;
        }
        // The status is still "locked" from the last row, so the false result below is due to the
        // flag and not to the text.
        flag::testing::scoped_flag off(
            "2020-12-01 PELMORA-5599 check system disabled checks win session status", false);
        EXPECT_FALSE(ft_misc::win_session_inactive());
        // The host is a local object registered by address, so it is unregistered before the block
        // ends and destroys it.
        plugin::set_host(nullptr);
    }
    EXPECT_FALSE(ft_misc::win_session_inactive()); // no host
}

TEST(FreeSpace, IsReallyAsked) {
    temp_tree t;
    EXPECT_TRUE(check_free_space(t.root(), 0));
    // Half the 64-bit range is about 9.2 exabytes, more than a test disk offers, so a check that
    // always answered yes would fail here.
    EXPECT_FALSE(check_free_space(t.root(), UINT64_MAX / 2));
    EXPECT_TRUE(check_free_space(t.path("missing"), UINT64_MAX / 2)); // cannot ask: writes tell
}

} // namespace
