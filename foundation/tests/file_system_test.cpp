/*
 * Runs the tarq file system functions against real files in a temporary tree and checks what is
 * left behind: contents, modes, owners, remaining names and exact exception texts. Failures are
 * provoked with missing paths, links, a fifo and locked folders. Two tests act as an unprivileged
 * user, because root passes permission checks that the tests need to fail. Several tests change
 * state of the whole process (umask, working directory, environment variables) and put it back by
 * hand before they end.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "foundation/base/exception.h"
#include "foundation/fs/dir_iterator.h"
#include "foundation/fs/file_system.h"
#include "foundation/fs/path.h"
#include "foundation/testing/fs_test_util.h"

namespace {

using tarq_test::failure_of;
using tarq_test::mode_of;
using tarq_test::recording_hook;
using tarq_test::slurp;
using tarq_test::temp_tree;

// GoogleTest builds a new fixture object, and so a new tree, for each test. That is why tests can
// reuse names such as "a", "src" or "link" without meeting each other's files.
class FileSystem : public ::testing::Test {
  protected:
    temp_tree tree;
};

// Pins the two forms of message. A refusal by the library itself reads "Error in", while a failed
// system call reads "Error from" with the call, the calling function, the errno value and its
// text. rmdir and unlink also put the path in brackets.
TEST_F(FileSystem, ErrorTexts) {
    const std::string file = tree.write("file", "x");
    const std::string missing = tree.path("missing");
    // ENOENT as Linux numbers and words it; the rows below likewise spell out 17 (EEXIST) and 20
    // (ENOTDIR), so the expected texts depend on the platform and on English messages.
    const std::string enoent = "2, No such file or directory";
    struct {
        const char* what;
        std::function<void()> call;
        std::string text;
    } rows[] = {
        {"is_directory", [&] { tarq::is_directory(missing); }, ":Error in 'is_directory'"},
        {"is_file", [&] { tarq::is_file(missing); }, ":Error in 'is_file'"},
        {"chdir", [&] { tarq::change_current_dir(missing); }, ":Error in 'change_current_dir'"},
        {"copy", [&] { tarq::copy_file(missing, tree.path("c")); }, ":Error in 'copy_file'"},
        {"copy to self", [&] { tarq::copy_file(file, file); }, ":Error in 'copy_file'"},
        {"set_executable", [&] { tarq::set_executable(missing); }, ":Error in 'get_file_mode'"},
        {"move onto file", [&] { tarq::move_file(file, file); }, ":Error in 'move_file'"},
        {"move missing", [&] { tarq::move_file(missing, tree.path("m")); },
         ":Error from 'rename' (called in 'move_file'): " + enoent},
        {"mkdir no parent", [&] { tarq::create_directory(missing + "/x"); },
         ":Error from 'mkdir' (called in 'create_directory'): " + enoent},
        {"mkdir on file", [&] { tarq::create_directory(file); },
         ":Error from 'mkdir' (called in 'create_directory'): 17, File exists"},
        {"rmdir", [&] { tarq::remove_directory(missing); },
         ":Error from 'rmdir' (called in 'remove_directory'): [" + missing + "] " + enoent},
        {"unlink", [&] { tarq::delete_file(missing); },
         ":Error from 'unlink' (called in 'delete_file'): [" + missing + "] " + enoent},
        {"delete_recursive", [&] { tarq::delete_recursive(missing); },
         ":Error in 'delete_recursive'"},
        {"tree through file", [&] { tarq::create_directory_tree(file + "/a"); },
         ":Error from 'mkdir' (called in 'create_directory_tree'): 20, Not a directory"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(failure_of(r.call), r.text) << r.what;
    // The table tried to copy and to move this file onto itself; both must have failed before
    // changing its content.
    EXPECT_EQ(slurp(file), "x");
}

// The rows form one script and cannot be reordered: copy makes b, set_executable needs b, move
// turns b into d, delete frees the name d, and mkdir takes it again as the folder that the later
// rows use.
TEST_F(FileSystem, HookSeesEveryOperationWithItsKind) {
    const std::string a = tree.write("a", "1");
    const std::string b = tree.path("b");
    const std::string d = tree.path("d");
    recording_hook hook;
    using calls = std::vector<recording_hook::entry>;
    // Expected entries are in call order. The tree row passes d.size() and expects no entry for d
    // itself, only for d/e. delete_recursive meets d before its child d/e, but removes the child
    // first, since rmdir needs an empty folder.
    struct {
        const char* what;
        std::function<void()> call;
        calls expected;
    } rows[] = {
        {"exists", [&] { tarq::file_exists(a); }, {{a, 2}}},
        {"copy", [&] { tarq::copy_file(a, b); }, {{a, 0}, {b, 1}}},
        {"set_executable", [&] { tarq::set_executable(b); }, {{b, 3}, {b, 2}}},
        {"move", [&] { tarq::move_file(b, d); }, {{b, 1}, {d, 1}, {d, 2}}},
        {"delete", [&] { tarq::delete_file(d); }, {{d, 1}}},
        {"mkdir", [&] { tarq::create_directory(d); }, {{d, 1}}},
        {"tree", [&] { tarq::create_directory_tree(d + "/e", d.size()); }, {{d + "/e", 1}}},
        {"expand", [&] { tarq::expand_filename(a); }, {{a, 2}}},
        {"dir_iterator", [&] { tarq::dir_iterator it(d); }, {{d, 2}}},
        {"glob",
         [&] {
             std::vector<std::string> v;
             tarq::glob(v, d + "/*");
         },
         {{d + "/*", 2}}},
        {"delete_recursive",
         [&] { tarq::delete_recursive(d); },
         {{d, 2}, {d + "/e", 2}, {d + "/e", 1}, {d, 1}}},
    };
    for (const auto& r : rows) {
        r.call();
        // take() has to hand over the entries and empty the record, since each row lists only the
        // calls of its own operation.
        EXPECT_EQ(hook.take(), r.expected) << r.what;
    }
}

// mkdir reports EEXIST for a folder and for a file alike, so create_directory has to tell the two
// apart: an existing folder counts as success, a file does not.
TEST_F(FileSystem, CreateDirectoryAcceptsOnlyAFolder) {
    const std::string d = tree.mkdir("d");
    EXPECT_NO_THROW(tarq::create_directory(d));
    const std::string fresh = tree.path("fresh");
    tarq::create_directory(fresh);
    EXPECT_TRUE(tarq::is_directory(fresh));
    // A regular file in the way is a failure, not a folder.
    const std::string file = tree.write("file", "");
    EXPECT_THROW(tarq::create_directory(file), tarq::exception);
    EXPECT_TRUE(tarq::is_file(file));
}

TEST_F(FileSystem, CopyReplacesTargetWholeOrNotAtAll) {
    const std::string src = tree.write("src", std::string(600 * 1024, 's')); // more than one block
    ::chmod(src.c_str(), 0640);
    // The old target gets mode 0604 and the source 0640, so the mode check below can tell which of
    // the two survived the copy.
    const std::string dst = tree.write("dst", "old");
    ::chmod(dst.c_str(), 0604);
    tarq::copy_file(src, dst);
    EXPECT_EQ(slurp(dst), slurp(src));
    EXPECT_EQ(mode_of(dst), 0604u) << "an existing target keeps its mode";

    const std::string fresh = tree.path("fresh");
    // The umask belongs to the whole process, so it is fixed for a predictable result and restored
    // right after the copy. Source mode 0666 less 022 gives 0644.
    const mode_t old_mask = ::umask(022);
    ::chmod(src.c_str(), 0666);
    tarq::copy_file(src, fresh);
    ::umask(old_mask);
    EXPECT_EQ(mode_of(fresh), 0644u) << "a new target takes the source's mode less the umask";

    // A source that cannot be read fails before the target is touched; no
    // temporary file stays behind.
    EXPECT_THROW(tarq::copy_file(tree.mkdir("folder"), dst), tarq::exception);
    // The earlier successful copy is still in dst, so equality with src shows that the failed copy
    // from a folder did not truncate or replace it.
    EXPECT_EQ(slurp(dst), slurp(src));
    tarq::dir_iterator it(tree.root());
    std::vector<std::string> names;
    // next() signals the end with an empty string, which cannot be a real file name.
    for (std::string n = it.next(); !n.empty(); n = it.next())
        names.push_back(n);
    // Directory order is up to the file system, so the names are sorted before the comparison.
    // "folder" is in the list because the failing copy above created it as its source.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"dst", "folder", "fresh", "src"}));
}

TEST_F(FileSystem, ReplaceSwapsTheWholeFileAndLeavesNoTemporary) {
    const std::string target = tree.write("target", "old content");
    const std::string other = tree.write("other", "elsewhere");
    const std::string link = tree.path("link");
    ASSERT_EQ(::symlink(other.c_str(), link.c_str()), 0);
    tarq::replace_file(target, "new");
    tarq::replace_file(link, "through the link");
    EXPECT_EQ(slurp(target), "new");
    // This would also hold if the data had been written through the link; the check of other on
    // the next line is what rules that out.
    EXPECT_EQ(slurp(link), "through the link");
    EXPECT_EQ(slurp(other), "elsewhere") << "the link is replaced, its target untouched";
    // The parent folder does not exist, so the new content has nowhere to go and the call must
    // throw.
    EXPECT_THROW(tarq::replace_file(tree.path("missing/target"), "x"), tarq::exception);
    tarq::dir_iterator it(tree.root());
    std::vector<std::string> names;
    for (std::string n = it.next(); !n.empty(); n = it.next())
        names.push_back(n);
    std::sort(names.begin(), names.end());
    // The full listing would also show a temporary file left by any of the three calls, including
    // the failed one.
    EXPECT_EQ(names, (std::vector<std::string>{"link", "other", "target"}));
}

// The two paths differ as text but reach the same file, so comparing path strings would not notice
// the clash. Opening the target for truncation would then destroy the source before it was read.
TEST_F(FileSystem, CopyOntoItselfThroughALinkKeepsTheContent) {
    const std::string a = tree.write("a", "content");
    const std::string link = tree.path("link");
    ASSERT_EQ(::symlink(a.c_str(), link.c_str()), 0);
    EXPECT_THROW(tarq::copy_file(a, link), tarq::exception);
    EXPECT_EQ(slurp(a), "content");
}

TEST_F(FileSystem, NewCopyTakesOnlyTheSourcesPermissions) {
    // Root copying another user's set-user-ID program must not make one of its own.
    const std::string src = tree.write("program", "#!/bin/sh\n");
    // Giving the file away works only with privilege. The result is ignored on purpose: without it
    // the runner stays the owner and the remaining checks still apply.
    if (const passwd* pw = ::getpwnam("nobody"))
        (void)!::chown(src.c_str(), pw->pw_uid, pw->pw_gid);
    // This has to follow the chown, because changing the owner of an executable clears its
    // set-user-ID and set-group-ID bits. 07755 sets both, plus the sticky bit, on top of 0755.
    ASSERT_EQ(::chmod(src.c_str(), 07755), 0);
    // The rename replaces a link to someone's file; that file's mode and
    // owner are not the copy's.
    const std::string target = tree.write("target", "keep");
    ::chmod(target.c_str(), 0666);
    (void)!::chown(target.c_str(), 12345, 12345);
    const std::string link = tree.path("link");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);

    // With this umask the expected mode is 0755: the three special bits are dropped and 022
    // removes nothing from 0755.
    const mode_t old_mask = ::umask(022);
    tarq::copy_file(src, tree.path("fresh"));
    tarq::copy_file(src, link);
    ::umask(old_mask);
    for (const std::string& copy : {tree.path("fresh"), link}) {
        struct stat st {};
        // lstat does not follow links, so a link still standing at the second path would fail the
        // S_ISREG check instead of passing as its target.
        ASSERT_EQ(::lstat(copy.c_str(), &st), 0) << copy;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << copy;
        EXPECT_EQ(st.st_mode & 07777, 0755u) << copy;
        EXPECT_EQ(st.st_uid, ::geteuid()) << copy;
        EXPECT_EQ(slurp(copy), "#!/bin/sh\n") << copy;
    }
    // Had the copy gone through the link, this file would now hold the program text.
    EXPECT_EQ(slurp(target), "keep");
    EXPECT_EQ(mode_of(target), 0666u);
}

// A fifo is not a regular file, so copy_file must refuse it, and the refusal may not leave an
// empty or partial dst.
TEST_F(FileSystem, CopyRefusesAFifoSource) {
    const std::string fifo = tree.path("fifo");
    const tarq_test::fed_fifo feeder(fifo, "from the pipe");
    const std::string dst = tree.path("dst");
    EXPECT_THROW(tarq::copy_file(fifo, dst), tarq::exception);
    EXPECT_FALSE(tarq::file_exists(dst));
}

TEST_F(FileSystem, FailedCopyLeavesOldTargetAsUnprivilegedUser) {
    // The target is writable but its folder is not: the copy cannot place a
    // temporary file and must leave the target as it was.
    const std::string folder = tree.mkdir("locked");
    const std::string src = tree.write("src", "new");
    const std::string dst = tree.write("locked/dst", "old");
    ::chmod(tree.root().c_str(), 0755);
    ::chmod(folder.c_str(), 0755);
    ::chmod(src.c_str(), 0644);
    ::chmod(dst.c_str(), 0666);
    // The modes set above let nobody read src and overwrite dst, but not create a name in the
    // folder. Writing into dst directly would therefore succeed, so the "old" check also excludes
    // that as a fallback. The result is 0 if the copy threw and 1 if it did not.
    const int rc = tarq_test::run_as_nobody([&] {
        try {
            tarq::copy_file(src, dst);
        } catch (const tarq::exception&) {
            return 0;
        }
        return 1;
    });
    // Comes before the check of rc, so that a run that could not become nobody is not judged as a
    // failed copy.
    TARQ_SKIP_UNLESS_NOBODY(rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(slurp(dst), "old");
}

// rename() silently replaces an existing file, so move_file has to look for the target first.
TEST_F(FileSystem, MoveNeverReplaces) {
    const std::string a = tree.write("a", "A");
    const std::string b = tree.write("b", "B");
    EXPECT_EQ(failure_of([&] { tarq::move_file(a, b); }), ":Error in 'move_file'");
    EXPECT_EQ(slurp(a), "A");
    EXPECT_EQ(slurp(b), "B");
    // A dangling link is a name in the way too.
    const std::string dangling = tree.path("dangling");
    // A lookup that follows links reports this name as missing, and rename() would then overwrite
    // the link. The check has to look at the link itself.
    ASSERT_EQ(::symlink("/nonexistent", dangling.c_str()), 0);
    EXPECT_EQ(failure_of([&] { tarq::move_file(a, dangling); }), ":Error in 'move_file'");

    const std::string c = tree.path("c");
    // Succeeds only because both refused moves left a in place.
    tarq::move_file(a, c);
    EXPECT_FALSE(tarq::file_exists(a));
    EXPECT_EQ(slurp(c), "A");
    const std::string sub = tree.mkdir("sub");
    tarq::move_file(sub, tree.path("sub2"));
    EXPECT_TRUE(tarq::is_directory(tree.path("sub2")));
}

// Each read bit brings its execute bit: in 0640 the owner and group can read, which adds 0110 and
// gives 0750. Others cannot read and so gain nothing.
TEST_F(FileSystem, SetExecutableFollowsReadBits) {
    const std::string f = tree.write("f", "");
    ::chmod(f.c_str(), 0640);
    tarq::set_executable(f);
    EXPECT_EQ(mode_of(f), 0750u);
}

TEST_F(FileSystem, DeleteRecursiveStaysInsideTheTree) {
    const std::string outside = tree.mkdir("outside");
    tree.write("outside/keep", "k");
    tree.mkdir("t/a/b");
    tree.write("t/a/b/f", "f");
    tree.write("t/g", "g");
    const std::string link_inside = tree.path("t/a/to_outside");
    // Sits deep inside the tree, so the recursion has to unlink it like a file and not descend
    // into it; otherwise outside/keep would be lost.
    ASSERT_EQ(::symlink(outside.c_str(), link_inside.c_str()), 0);
    tarq::delete_recursive(tree.path("t"));
    EXPECT_FALSE(tarq::file_exists(tree.path("t")));
    EXPECT_EQ(slurp(tree.path("outside/keep")), "k");

    // A link to a folder given directly is removed as a link.
    const std::string link = tree.path("link");
    ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
    tarq::delete_recursive(link);
    // The folder behind the link still exists, so this can be false only if the link itself is
    // gone.
    EXPECT_FALSE(tarq::file_exists(link));
    EXPECT_EQ(slurp(tree.path("outside/keep")), "k");
}

TEST_F(FileSystem, DeleteRecursiveGoesOnPastFailuresAsUnprivilegedUser) {
    // "t/locked" cannot be emptied by nobody; "t/free" can.
    tree.mkdir("t/locked");
    tree.write("t/locked/f", "");
    tree.mkdir("t/free");
    tree.write("t/free/f", "");
    // Removing a name needs write permission on the folder that holds it, so the root, t and
    // t/free are opened to everyone. The empty string stands for the root itself, without which t
    // could not be removed in any case.
    for (const char* p : {"", "/t", "/t/free"})
        ::chmod((tree.root() + p).c_str(), 0777);
    ::chmod(tree.path("t/locked").c_str(), 0755);
    const std::string t = tree.path("t");
    const int rc = tarq_test::run_as_nobody([&] {
        try {
            tarq::delete_recursive(t);
        } catch (const tarq::exception& e) {
            // Returns 0 for an error that mentions rmdir, 2 for another error and 1 if nothing was
            // thrown. The file in t/locked cannot be unlinked, but the error that gets out has to
            // come from removing a folder.
            return std::string(e.what()).find("rmdir") != std::string::npos ? 0 : 2;
        }
        return 1;
    });
    TARQ_SKIP_UNLESS_NOBODY(rc);
    EXPECT_EQ(rc, 0) << "the failure of t itself passes through";
    // Shows that the walk handled t/free whether it came before or after the failing folder.
    EXPECT_FALSE(tarq::file_exists(tree.path("t/free")));
    EXPECT_TRUE(tarq::file_exists(tree.path("t/locked/f")));
}

TEST_F(FileSystem, CreateDirectoryTreeListsWhatItMade) {
    const std::string a = tree.mkdir("a");
    std::vector<std::string> created;
    tarq::create_directory_tree(a + "/b/c", std::string::npos, &created);
    // Only folders really made are listed, parents first; a existed already and is left out.
    // Deleting them in reverse order would undo the call.
    EXPECT_EQ(created, (std::vector<std::string>{a + "/b", a + "/b/c"}));
    EXPECT_TRUE(tarq::is_directory(a + "/b/c"));
    created.clear();
    // The same path with a trailing slash: nothing new is made, and the empty last part does not
    // count as a folder.
    tarq::create_directory_tree(a + "/b/c/", std::string::npos, &created);
    EXPECT_TRUE(created.empty());
}

TEST_F(FileSystem, ExpandFilename) {
    // The temporary folder may itself lie behind a symbolic link, so expectations are built from
    // its expanded form, not from tree.root().
    const std::string real_root = tarq::expand_filename(tree.root());
    EXPECT_EQ(tarq::expand_filename(tree.root() + "/missing.txt"), real_root + "/missing.txt");
    EXPECT_EQ(tarq::expand_filename(tree.root() + "/no/such/x"), real_root + "/no/such/x");
    const std::string cwd = tarq::get_current_dir();
    tarq::change_current_dir(tree.root());
    // rel does not exist, so the path cannot be resolved past the root and the rest is appended as
    // written, with ".." kept.
    EXPECT_EQ(tarq::expand_filename("rel/../missing"), real_root + "/rel/../missing");
    // The working directory is shared by the whole process. The checks in between are EXPECT, not
    // ASSERT, so a mismatch does not skip this step.
    tarq::change_current_dir(cwd);
    EXPECT_EQ(tarq::expand_filename("/"), "/");
}

TEST_F(FileSystem, HomeDirFallsBackToTmpdir) {
    const char* home = std::getenv("HOME");
    const char* tmpdir = std::getenv("TMPDIR");
    // Copied into strings because setenv and unsetenv may invalidate what getenv returned.
    // Afterwards the old pointers serve only to tell whether a variable was set at all.
    const std::string saved_home = home ? home : "", saved_tmp = tmpdir ? tmpdir : "";
    ::setenv("HOME", "/h", 1);
    EXPECT_EQ(tarq::get_home_dir(), "/h");
    ::unsetenv("HOME");
    ::setenv("TMPDIR", "", 1);
    // A TMPDIR that is set but empty still counts as an answer; only when both variables are unset
    // does the call fail.
    EXPECT_EQ(tarq::get_home_dir(), "");
    ::unsetenv("TMPDIR");
    EXPECT_EQ(failure_of([] { tarq::get_home_dir(); }), ":Error in 'get_home_dir_'");
    if (home) ::setenv("HOME", saved_home.c_str(), 1);
    if (tmpdir) ::setenv("TMPDIR", saved_tmp.c_str(), 1);
}

TEST_F(FileSystem, ExePathAndGlob) {
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    // readlink does not terminate its result, so the string is built from the returned length.
    EXPECT_EQ(tarq::get_exe_path(), std::string(buffer, static_cast<std::size_t>(n)));
    EXPECT_FALSE(tarq::get_this_dll_path().empty());

    tree.write("x1", "");
    tree.write("x2", "");
    tree.write("y", "");
    // The existing entry shows that glob appends to the vector and does not clear it.
    std::vector<std::string> out{"before"};
    tarq::glob(out, tree.root() + "/x*");
    // No sorting here: glob itself has to deliver the matches in order.
    EXPECT_EQ(out, (std::vector<std::string>{"before", tree.path("x1"), tree.path("x2")}));
    tarq::glob(out, tree.root() + "/none*");
    // A pattern without matches adds nothing, not even the pattern text.
    EXPECT_EQ(out.size(), 3u);
}

TEST_F(FileSystem, DirIteratorEndsClosed) {
    tree.write("only", "");
    tarq::dir_iterator it(tree.root());
    ASSERT_TRUE(it.is_open());
    EXPECT_EQ(it.next(), "only");
    // The end closes the iterator, and further calls keep returning an empty string. "." and ".."
    // are never delivered, or they would show up here.
    EXPECT_EQ(it.next(), "");
    EXPECT_FALSE(it.is_open());
    EXPECT_EQ(it.next(), "");
    // A folder that cannot be opened does not throw; next() looks the same as for an empty folder,
    // so only is_open() tells them apart.
    tarq::dir_iterator none(tree.path("missing"));
    EXPECT_FALSE(none.is_open());
    EXPECT_EQ(none.next(), "");
}

// Both slash and backslash separate parts. A path without a separator lies in ".", and a root such
// as "/" or "D:\" keeps its separator.
TEST(PathText, SplittingQuotingAndNames) {
    struct {
        std::string path, directory, file;
    } paths[] = {
        {"name", ".", "name"}, {"/name", "/", "name"},
        {"/", "/", ""},        {"D:\\name", "D:\\", "name"},
        {"a\\b/c", "a", "c"},  {"/usr/bin/env", "/usr/bin", "env"},
        {"a/b", "a", "b"},     {"a\\b", "a", "b"},
    };
    for (const auto& p : paths) {
        EXPECT_EQ(tarq::get_directory(p.path), p.directory) << p.path;
        EXPECT_EQ(tarq::get_file_name(p.path), p.file) << p.path;
    }
    // A single quote cannot be escaped inside single quotes, so the text is closed, an escaped
    // quote is added and the text is opened again.
    EXPECT_EQ(tarq::shell_quote("it's"), "'it'\\''s'");
    EXPECT_EQ(tarq::shell_quote(""), "''");

    // Device names are refused in any letter case, here nul, Com1 and lpt9. The accepted list
    // marks the limits: con.txt, COM10 and COM0 are ordinary names.
    for (const char* bad :
         {"", " a", "a ", "a.", "a:b", "nul", "Com1", "lpt9", "a\x01", "a|b", "a\\b"})
        EXPECT_FALSE(tarq::is_valid_file_name(bad)) << bad;
    for (const char* good : {"con.txt", "COM10", "a.b", "x\x7f", "\xc3\xa9", "COM0"})
        EXPECT_TRUE(tarq::is_valid_file_name(good)) << good;
}

} // namespace
