/*
 * Checks a configuration store that keeps each value in a file named after its key, below a system
 * or a user folder. Values that cannot be written to the system folder, or are set for memory
 * only, live in an override map of the process and shadow the file. Most tests move the system
 * folder into a temporary tree, write through the store and then inspect the files, or plant links
 * and FIFOs and read through the store. User-scope tests run as "nobody" with a chosen HOME, which
 * needs root.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "foundation/fs/config_store.h"
#include "foundation/fs/config_store_internal.h"
#include "foundation/fs/file_system.h"
#include "foundation/log/log.h"
#include "foundation/testing/fs_test_util.h"

namespace {

using tarq::config_scope_system;
using tarq::config_scope_user;
using tarq_test::mode_of;
using tarq_test::slurp;
using tarq_test::temp_tree;

// Puts the system scope into a temporary tree for the test's lifetime.
class ConfigStore : public ::testing::Test {
  protected:
    void SetUp() override {
        // The slash at the end matters: file names are appended to this string directly.
        dir = tree.mkdir("etc") + "/";
        tarq::set_system_config_dir_for_test(dir);
    }
    // The folder set above outlives the fixture object, so it is taken back here. ConfigKeys
    // counts on the built-in one.
    void TearDown() override { tarq::set_system_config_dir_for_test(""); }

    temp_tree tree;
    std::string dir;
};

// Puts an environment variable back at the end of a scope, also when a test returns early. had_
// tells a variable that was not set from one that was set but empty, since the first must be unset
// again.
class saved_env {
  public:
    explicit saved_env(const char* name) : name_(name) {
        if (const char* v = std::getenv(name)) {
            // Copies the text, because a later setenv may overwrite what getenv points to.
            saved_ = v;
            had_ = true;
        }
    }
    ~saved_env() {
        if (had_)
            ::setenv(name_, saved_.c_str(), 1);
        else
            ::unsetenv(name_);
    }
    saved_env(const saved_env&) = delete;
    saved_env& operator=(const saved_env&) = delete;

  private:
    const char* name_;
    std::string saved_;
    bool had_ = false;
};

// Global, because the log filter is a plain function that cannot carry a pointer to the test's own
// data.
std::vector<std::string> captured;
int32_t capture(const char* text, std::size_t length) {
    captured.emplace_back(text, length);
    return 0;
}

// Both kinds of slash separate folders, and empty parts between them vanish. A blank becomes '+',
// while '%' and '.' become '%' and their hex code. As every dot is encoded, no part of a key can
// turn into the path steps "." or "..". The literals are C++ escaped: "a\\\\b" is a key with two
// backslashes.
TEST(ConfigKeys, FileNames) {
    struct {
        std::string key, file;
    } rows[] = {
        {"a\\b", "a/b"},
        {"a/b", "a/b"},
        {"/a//b/", "a/b"},
        {"a\\\\b", "a/b"},
        {"", "_"},
        {"/", "_"},
        {"x y%", "x+y%25"},
        {"a b\\c.d", "a+b/c%2ed"},
        {"..\\../x", "%2e%2e/%2e%2e/x"},
        {".", "%2e"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(tarq::config_file_path(config_scope_system, r.key), "/etc/Zarnora/" + r.file)
            << r.key;
    EXPECT_EQ(tarq::get_config_dir_ex(7), "");
}

TEST_F(ConfigStore, RoundTripListingAndRemoval) {
    // The mixed line ends must come back byte for byte.
    const std::string value = "line one\r\nline two\n";
    tarq::set_config_string_ex(config_scope_system, "Pelmora\\flags\\x y%", value);
    tarq::set_config_string_ex(config_scope_system, "Pelmora\\flags\\b", "2");
    tarq::set_config_string_ex(config_scope_system, "Pelmora\\flags\\sub\\c", "3");
    EXPECT_EQ(slurp(dir + "Pelmora/flags/x+y%25"), value);
    // Preset to the opposite of what is expected, so a call that leaves the flag alone fails the
    // check.
    bool from_memory = true;
    EXPECT_EQ(tarq::get_config_string_ex(config_scope_system, "Pelmora/flags/x y%", &from_memory),
              value);
    EXPECT_FALSE(from_memory);

    // Listing replaces the stale entry and decodes file names back to keys: "x+y%25" is listed as
    // "x y%". The folder "sub" is left out, as just the values directly below the key are listed.
    std::map<std::string, std::string> listed{{"b", "stale"}};
    tarq::list_config_ex(config_scope_system, "Pelmora\\flags", listed);
    EXPECT_EQ(listed, (std::map<std::string, std::string>{{"b", "2"}, {"x y%", value}}));

    // Writing an empty value removes the key's file, so an empty value and an absent one read the
    // same.
    tarq::set_config_string_ex(config_scope_system, "Pelmora\\flags\\b", "");
    EXPECT_FALSE(tarq::file_exists(dir + "Pelmora/flags/b"));
    from_memory = true;
    EXPECT_EQ(tarq::get_config_string_ex(config_scope_system, "Pelmora\\flags\\b", &from_memory),
              "");
    EXPECT_FALSE(from_memory);
}

TEST_F(ConfigStore, DotsNeverLeaveTheFolder) {
    // Taken literally, these keys would climb from etc/ into the tree or out of it. The last one
    // loses its trailing separator and becomes the key "..", whose file name the first key has
    // already used for a folder.
    for (const char* key : {"..\\escape", "../../escape", ".\\..\\escape", "..\\"})
        tarq::set_config_string_ex(config_scope_system, key, "v");
    EXPECT_FALSE(tarq::file_exists(tree.path("escape")));
    EXPECT_FALSE(tarq::file_exists(tree.root() + "/../escape"));
    EXPECT_EQ(slurp(dir + "%2e%2e/escape"), "v");
    EXPECT_EQ(slurp(dir + "%2e%2e/%2e%2e/escape"), "v");
    EXPECT_EQ(slurp(dir + "%2e/%2e%2e/escape"), "v");
    // ".." names a folder by now: its value could not be written and stays in memory.
    bool from_memory = false;
    EXPECT_EQ(tarq::get_config_string_ex(config_scope_system, "..", &from_memory), "v");
    EXPECT_TRUE(from_memory);
}

// The value file of "a" gives way when a longer key needs a folder of that name. The reverse does
// not hold: a folder is not removed to make room for a value, as the test above shows.
TEST_F(ConfigStore, FileInTheWayOfAFolderMakesRoom) {
    tarq::set_config_string_ex(config_scope_system, "a", "x");
    tarq::set_config_string_ex(config_scope_system, "a\\b", "y");
    EXPECT_TRUE(tarq::is_directory(dir + "a"));
    EXPECT_EQ(tarq::get_config_string_ex(config_scope_system, "a\\b"), "y");
}

TEST_F(ConfigStore, WritingNeverFollowsALink) {
    const std::string outside = tree.mkdir("outside");
    const std::string target = tree.write("outside/target", "keep");
    ASSERT_EQ(::symlink(outside.c_str(), (dir + "linked").c_str()), 0);
    ASSERT_EQ(::symlink(target.c_str(), (dir + "file").c_str()), 0);
    tarq::set_config_string_ex(config_scope_system, "linked\\k", "v");
    tarq::set_config_string_ex(config_scope_system, "file", "v");
    EXPECT_FALSE(tarq::file_exists(outside + "/k"));
    EXPECT_EQ(slurp(target), "keep");
    // The link at "file" was removed as the key's old file; a link at a folder
    // of the key is refused, and a system value then stays in memory.
    EXPECT_EQ(slurp(dir + "file"), "v");
    bool from_memory = false;
    EXPECT_EQ(tarq::get_config_string_ex(config_scope_system, "linked\\k", &from_memory), "v");
    EXPECT_TRUE(from_memory);
}

TEST_F(ConfigStore, ReadingTakesRegularFilesOnly) {
    // Links out of the store and FIFOs planted in it: none is a value, none
    // blocks the reader, a linked folder is never entered.
    const std::string outside = tree.mkdir("outside");
    const std::string secret = tree.write("outside/secret", "secret");
    ASSERT_EQ(::symlink(secret.c_str(), (dir + "file").c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (dir + "linked").c_str()), 0);
    const std::string folder = tree.mkdir("etc/list");
    tree.write("etc/list/plain", "p");
    ASSERT_EQ(::symlink(secret.c_str(), (folder + "/link").c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (folder + "/sub").c_str()), 0);
    const tarq_test::fed_fifo fifo(folder + "/fifo", "planted");

    // Covers a link in place of the value, a real file reached through a linked folder, and a
    // link, a FIFO and a linked folder inside a real one.
    for (const char* key : {"file", "linked\\secret", "list\\link", "list\\fifo", "list\\sub"})
        EXPECT_EQ(tarq::get_config_string_ex(config_scope_system, key), "") << key;
    std::map<std::string, std::string> listed;
    tarq::list_config_ex(config_scope_system, "linked", listed);
    EXPECT_TRUE(listed.empty());
    tarq::list_config_ex(config_scope_system, "list", listed);
    EXPECT_EQ(listed, (std::map<std::string, std::string>{{"plain", "p"}}));
}

TEST_F(ConfigStore, OverrideMapShadowsTheFile) {
    tarq::set_config_string_ex(config_scope_system, "s\\k", "on disk");
    // The last argument asks for a write to memory only.
    tarq::set_config_string_ex(config_scope_system, "s\\k", "in memory", true);
    bool from_memory = false;
    // Written with a backslash and read with a slash: the override map must treat both spellings
    // as one key.
    EXPECT_EQ(tarq::get_config_string_ex(config_scope_system, "s/k", &from_memory), "in memory");
    EXPECT_TRUE(from_memory);
    // The memory write leaves the disk alone, and listing reads the disk only.
    std::map<std::string, std::string> listed;
    tarq::list_config_ex(config_scope_system, "s", listed);
    EXPECT_EQ(listed, (std::map<std::string, std::string>{{"k", "on disk"}}));
    // An ordinary empty write clears both places. If the memory value stayed, it would shadow the
    // removed file and the key would seem to be still set.
    tarq::set_config_string_ex(config_scope_system, "s\\k", "");
    EXPECT_FALSE(tarq::file_exists(dir + "s/k"));
    EXPECT_EQ(tarq::get_config_string_ex(config_scope_system, "s\\k", &from_memory), "");
    EXPECT_FALSE(from_memory);
}

TEST_F(ConfigStore, UnwritableSystemFolderKeepsValueInMemoryAsUnprivilegedUser) {
    ::chmod(tree.root().c_str(), 0755);
    ::chmod(dir.c_str(), 0755);
    // Mode 0755 lets the other account enter the folder but not write to it, so it is the write
    // that fails. The body runs in another process, so its result comes back as a number and not
    // through captured variables.
    const int rc = tarq_test::run_as_nobody([&] {
        tarq::set_config_string_ex(config_scope_system, "launch\\daemon_service", "strict");
        bool from_memory = false;
        const std::string v =
            tarq::get_config_string_ex(config_scope_system, "launch\\daemon_service", &from_memory);
        return v == "strict" && from_memory ? 0 : 1;
    });
    TARQ_SKIP_UNLESS_NOBODY(rc);
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(tarq::file_exists(dir + "launch"));
    // The override map belongs to the process that filled it and ended with it.
    EXPECT_EQ(tarq::get_config_string_ex(config_scope_system, "launch\\daemon_service"), "")
        << "another process sees nothing";
}

// As "nobody", whose account home does not exist, the user folder comes from HOME.
class UserScope : public ::testing::Test {
  protected:
    void SetUp() override {
        const passwd* pw = ::getpwnam("nobody");
        // Root is needed to give the folder away and to switch accounts. A skip in SetUp keeps the
        // test body from running.
        if (!pw || ::geteuid() != 0) GTEST_SKIP() << tarq_test::nobody_skip_reason;
        home = tree.mkdir("home");
        ::chmod(tree.root().c_str(), 0755);
        ASSERT_EQ(::chown(home.c_str(), pw->pw_uid, pw->pw_gid), 0);
    }

    // HOME is changed inside the process that runs the body, so the test program keeps its own.
    template <class F> int as_nobody_with_home(const std::string& h, F body) {
        return tarq_test::run_as_nobody([&] {
            ::setenv("HOME", h.c_str(), 1);
            return body();
        });
    }

    temp_tree tree;
    std::string home;
};

TEST_F(UserScope, FilesAreOwnerOnlyWhateverTheUmask) {
    // Mode 0600 under umask 0277 would come out as 0400, and umask 0 would let a wider mode
    // through. Getting 0600 each time shows that the store does not rely on the umask. Later
    // rounds write over the file of the round before.
    for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
        const int rc = as_nobody_with_home(home, [&] {
            ::umask(mask);
            tarq::set_config_string_ex(config_scope_user, "app\\secret", "s");
            return tarq::get_config_string_ex(config_scope_user, "app\\secret") == "s" ? 0 : 1;
        });
        ASSERT_EQ(rc, 0) << mask;
        EXPECT_EQ(mode_of(home + "/.Zarnora/app/secret"), 0600u) << mask;
    }
}

TEST_F(UserScope, RefusesAFallbackFolderOfSomeoneElse) {
    // A store folder that root made (or a link) in nobody's way is not used.
    const std::string foreign = tree.mkdir("foreign");
    ::chmod(foreign.c_str(), 0777);
    // Open to all by its mode, so nothing but the owner speaks against using this folder.
    tree.mkdir("foreign/.Zarnora");
    ::chmod(tree.path("foreign/.Zarnora").c_str(), 0777);
    tree.write("foreign/.Zarnora/k", "planted");
    // The opposite case: the home belongs to "nobody", but the store folder in it is a link to the
    // foreign one.
    const std::string linked = tree.mkdir("linked");
    ::chown(linked.c_str(), ::getpwnam("nobody")->pw_uid, 0);
    ASSERT_EQ(::symlink(tree.path("foreign/.Zarnora").c_str(), (linked + "/.Zarnora").c_str()), 0);
    for (const std::string& h : {foreign, linked}) {
        const int rc = as_nobody_with_home(h, [] {
            tarq::set_config_string_ex(config_scope_user, "w", "v");
            // The planted value must not be read; the check after the loop shows that nothing was
            // written there either.
            return tarq::get_config_string_ex(config_scope_user, "k").empty() ? 0 : 1;
        });
        EXPECT_EQ(rc, 0) << h;
    }
    EXPECT_FALSE(tarq::file_exists(tree.path("foreign/.Zarnora/w")));
}

TEST(UserFolder, HomeChoice) {
    // Restores HOME even when the skip further down leaves the test early.
    saved_env home("HOME");
    ::setenv("HOME", "/somewhere/", 1);
    // The slash at the end of HOME is not doubled.
    EXPECT_EQ(tarq::config_internal::user_config_dir(false), "/somewhere/.Zarnora/");
    ::unsetenv("HOME");
    EXPECT_EQ(tarq::config_internal::user_config_dir(false), "/tmp/.Zarnora/");

    const passwd* me = ::getpwuid(::geteuid());
    ASSERT_NE(me, nullptr);
    // Copied at once, because getpwuid returns static storage that a later account lookup may
    // overwrite.
    std::string account = me->pw_dir;
    struct stat st {};
    if (::stat(account.c_str(), &st) != 0 || st.st_uid != ::geteuid())
        GTEST_SKIP() << "the account's home is not a folder of its own";
    ::setenv("HOME", "/elsewhere", 1);
    captured.clear();
    const auto old = tarq::get_log_filter();
    // The filter is global. It is swapped around this one call and put back before the ASSERT
    // below, which could return early.
    tarq::set_log_filter(capture);
    const auto found = tarq::config_internal::account_home_lookup();
    tarq::set_log_filter(old);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, account);
    // HOME still says /elsewhere, but with true the home of the account wins.
    EXPECT_EQ(tarq::config_internal::user_config_dir(true), account + "/.Zarnora/");
    // Searches for a part of the line, so text that the logger puts around the message does no
    // harm.
    bool logged = false;
    for (const auto& line : captured)
        logged |= line.find("home env change: /elsewhere vs " + account) != std::string::npos;
    EXPECT_TRUE(logged);
}

} // namespace
