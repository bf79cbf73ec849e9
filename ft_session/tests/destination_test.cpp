// The destination folder: the host setting with its levels, the desktop
// folder from a localised user-dirs file, and the watcher that republishes
// it when the desktop session changes.
#include <gtest/gtest.h>

#include <cstdlib>

#include "foundation/flag/testing/scoped_flag.h"
#include "foundation/fs/file_system.h"
#include "foundation/testing/fs_test_util.h"
#include "ft_session/destination/destination_dir.h"
#include "ft_session/testing/ft_fixture.h"

namespace ft_test {
namespace {

// Points HOME at a test folder for the object's lifetime. The environment belongs to the whole
// process, so xdg-user-dir, started as a child, sees it too.
class scoped_home {
  public:
    // XDG_CONFIG_HOME goes as well, because when set it takes precedence over $HOME/.config and
    // the test's user-dirs.dirs would not be read.
    explicit scoped_home(const std::string& home) {
        if (const char* h = std::getenv("HOME")) saved_ = h;
        ::setenv("HOME", home.c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
    }
    ~scoped_home() { ::setenv("HOME", saved_.c_str(), 1); }

  private:
    std::string saved_;
};

// "$HOME/" is written literally and left for the reader to expand, so "Bureau" becomes the scoped
// home's Bureau folder. A second call with another name replaces the entry, which the watcher test
// relies on.
void write_user_dirs(const tarq_test::temp_tree& tree, const std::string& desktop) {
    tree.mkdir(".config");
    tree.write(".config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/" + desktop + "\"\n");
    tree.mkdir(desktop);
}

TEST(FtDestination, SettingLevelsAndTheLocalisedDesktop) {
    if (!tarq::file_exists("/usr/bin/xdg-user-dir")) GTEST_SKIP() << "no xdg-user-dir";
    tarq_test::temp_tree tree;
    scoped_home home(tree.root());
    write_user_dirs(tree, "Bureau");
    const std::string desktop = tarq::expand_filename(tree.path("Bureau"));
    ASSERT_EQ(ft::desktop_dir(), desktop);

    // The level decides how the name "Desktop" is read: at 6 it still means the localised desktop
    // folder, at 7 it is an ordinary relative path. Unset and empty values both fall back to the
    // desktop.
    struct {
        const char* value; // null: unset
        int32_t level;
        std::string expected;
    } cases[] = {
        {nullptr, 0, desktop},
        {"Desktop", 6, desktop},
        {"Desktop", 7, tarq::expand_filename("Desktop")},
        {"", 0, desktop},
        {"/tmp", 9, tarq::expand_filename("/tmp")},
    };
    for (const auto& c : cases) {
        host::state_tree tree_of_session;
        if (c.value) {
            tree_of_session.set_text("file_transfer.destination", c.value);
            tree_of_session.set_level("file_transfer.destination", c.level);
        }
        tarq_abi::ref<plugin_abi::host_state_node> root =
            tarq_abi::ref<plugin_abi::host_state_node>::adopt(tree_of_session.node(""));
        EXPECT_EQ(ft::destination_dir(root.get()), c.expected)
            << (c.value ? c.value : "unset") << " at " << c.level;
    }
}

TEST(FtDestination, WatcherRepublishesWhenTheDesktopSessionChanges) {
    if (!tarq::file_exists("/usr/bin/xdg-user-dir")) GTEST_SKIP() << "no xdg-user-dir";
    plugin_host h;
    tarq_test::temp_tree tree;
    scoped_home home(tree.root());
    write_user_dirs(tree, "Schreibtisch");
    ft::update_desktop_dir();
    EXPECT_EQ(h.host.tree().get_text("file_transfer.destination"), tree.path("Schreibtisch"));
    // The first update has left one subscription on the session status; the change below depends
    // on it.
    ASSERT_EQ(h.host.tree().notify_count("win_session_status"), 1u);

    // The new folder must be on disk before the status changes, since that change triggers the
    // reading. The result is checked without waiting, so the republishing has to happen inside
    // set_text.
    write_user_dirs(tree, "Escritorio");
    h.host.tree().set_text("win_session_status", "active");
    EXPECT_EQ(h.host.tree().get_text("file_transfer.destination"), tree.path("Escritorio"));
}

TEST(FtDestination, DropLocationPublishedAtStartWithTheOlderCommandLineFlag) {
    flag::testing::scoped_flag old("2020-12-01 PELMORA-5603 command line arguments 2", false);
    plugin_host h;
    auto op = side_options(false);
    // The setting has to be in place before the connection is built, because the drop location is
    // published while the session starts.
    op.initial_state.emplace_back("file_transfer.destination", json(R"("/tmp")"));
    connection c(op, side_options(true));
    EXPECT_EQ(c.op.text("file_transfer.drop_location_utf8"), tarq::expand_filename("/tmp"));
}

} // namespace
} // namespace ft_test
