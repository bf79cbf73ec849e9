// Races on the receiving side: a folder of the destination swapped for a
// symbolic link after a file's header was checked. The receiver is paused
// where the race matters (between the header and the close, or while a
// question about the move into place is open) simply by the test's sender
// sending nothing meanwhile, or by the host's dialog handler doing the swap
// before it answers.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "foundation/fs/file_system.h"
#include "foundation/testing/fs_test_util.h"
#include "ft_engine/tests/hostile_sender.h"

namespace ft_engine_test {
namespace {

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return in ? std::string(std::istreambuf_iterator<char>(in), {}) : "<missing>";
}

// root/dest/sub becomes a link to root/outside; the real folder goes to root/dest/moved.
void swap_for_link(const tarq_test::temp_tree& root) {
    ASSERT_EQ(std::rename(root.path("dest/sub").c_str(), root.path("dest/moved").c_str()), 0);
    ASSERT_EQ(::symlink(root.path("outside").c_str(), root.path("dest/sub").c_str()), 0);
}

struct race_tree {
    race_tree() {
        root.mkdir("dest/sub");
        root.mkdir("outside");
        root.write("outside/f", "victim");
    }
    void expect_outside_untouched() const {
        EXPECT_EQ(shell_output("ls -A " + tarq::shell_quote(root.path("outside"))), "f\n");
        EXPECT_EQ(read_text(root.path("outside/f")), "victim");
    }
    tarq_test::temp_tree root;
};

TEST(FtDestinationRace, FolderSwappedBetweenHeaderAndClose) {
    const ft_impl::sync_header_fields folder{true, 0, 1}, file{false, 0, 1};
    struct {
        const char* label;
        ft_impl::transfer_type type;
    } cases[] = {{"synchronisation", ft_impl::synchronisation},
                 {"file manager", ft_impl::remote_file_manager}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        race_tree tree;
        const bool sync = c.type == ft_impl::synchronisation;
        hostile_sender s(tree.root.path("dest"), c.type);
        s.folder("sub", sync ? std::optional(folder) : std::nullopt);
        s.deliver(ft_impl::make_file_header(s.id, sync ? std::optional(file) : std::nullopt, 3,
                                            true, "sub/f"));
        ASSERT_TRUE(s.wait_for_reasons(3)); // the start, the folder, the file's header
        swap_for_link(tree.root);
        s.content("new");
        ASSERT_TRUE(s.end());
        tree.expect_outside_untouched();
        EXPECT_EQ(read_text(tree.root.path("dest/moved/f")), "new");
    }
}

TEST(FtDestinationRace, FolderSwappedWhileTheMoveQuestionIsOpen) {
    struct {
        const char* label;
        ft_impl::transfer_type type;
        const char* question;
        const char* replace;
    } cases[] = {
        {"plain transfer into place", ft_impl::plain_transfer, "retry_file_move",
         R"({"action":"replace"})"},
        {"file manager conflict", ft_impl::remote_file_manager, "message.remote",
         R"({"action":"no"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        race_tree tree;
        tree.root.write("dest/sub/f", "old");
        hostile_sender s(tree.root.path("dest"), c.type);
        int asked = 0;
        s.t.c->client.host->tree().on_request(
            std::string("file_transfer.") + c.question,
            [&, reply = std::string(c.replace)](const zarnjson::element&, host::pending_reply r) {
                if (asked++ == 0) swap_for_link(tree.root);
                r.value(json(reply));
            });
        s.folder("sub");
        s.file("sub/f", "new");
        ASSERT_TRUE(s.wait_for_reasons(4));
        ASSERT_TRUE(s.end());
        EXPECT_EQ(asked, 1);
        tree.expect_outside_untouched();
        EXPECT_EQ(read_text(tree.root.path("dest/moved/f")), "new");
    }
}

// A part file planted as a hard link to a file elsewhere is never resumed:
// resuming would empty and write the other file.
TEST(FtDestinationRace, HardLinkedPartFileIsNeverReused) {
    race_tree tree;
    ASSERT_EQ(
        ::link(tree.root.path("outside/f").c_str(), tree.root.path("dest/f.file_part").c_str()), 0);
    hostile_sender s(tree.root.path("dest"));
    s.file("f", "new");
    ASSERT_TRUE(s.wait_for_reasons(3));
    ASSERT_TRUE(s.end());
    EXPECT_EQ(s.reasons()[1], ft_impl::reason_ok); // no digest asked of the linked file
    tree.expect_outside_untouched();
    EXPECT_EQ(read_text(tree.root.path("dest/f")), "new");
    EXPECT_FALSE(tarq::file_exists(tree.root.path("dest/f.file_part")));
}

} // namespace
} // namespace ft_engine_test
