// A sender that does not follow the rules, played by the test through the
// receiving engine's fake host: what it names outside the destination and what it
// packs beyond a packet's bound are refused with their reasons.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/fs/file_system.h"
#include "foundation/io/netbuf.h"
#include "foundation/io/packet.h"
#include "foundation/io/zlib_filter.h"
#include "foundation/testing/heap_bytes.h"
#include "ft_engine/flow/crc32.h"
#include "ft_engine/packets/reason_codes.h"
#include "ft_engine/packets/transfer_packets.h"
#include "ft_engine/tests/hostile_sender.h"
#include "ft_engine/transfer/transfer_impl.h"

namespace ft_engine_test {
namespace {

TEST(FtHostileSender, NamesOutsideTheDestinationAreRefused) {
    tarq_test::temp_tree root;
    ASSERT_EQ(::mkdir(root.path("dest").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(root.path("outside").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(root.path("outside").c_str(), root.path("dest/link").c_str()), 0);
    // A malformed name ends the transfer; one through a link here refuses that file alone.
    for (const char* name : {"../escape", "/tmp/absolute", "link/through", "a/../../escape", ""}) {
        const int64_t refused = std::string(name) == "link/through" ? ft_impl::reason_skip_file
                                                                    : ft_impl::reason_user_aborted;
        hostile_sender s(root.path("dest"));
        s.header(name);
        ASSERT_TRUE(s.wait_for_reasons(2)) << name;
        const auto reasons = reasons_to(s.t.c->client, s.id);
        EXPECT_EQ(reasons[0], ft_impl::reason_ok) << name;
        EXPECT_EQ(reasons[1], refused) << name;
    }
    EXPECT_FALSE(tarq::file_exists(root.path("escape.file_part")));
    EXPECT_EQ(shell_output("ls -A " + tarq::shell_quote(root.path("outside"))), "");
    EXPECT_EQ(shell_output("ls -A " + tarq::shell_quote(root.path("dest"))), "link\n");
}

TEST(FtHostileSender, InflatingBeyondThePacketBoundAborts) {
    tarq::zlib_compress deflater(false);
    netbuf bomb;
    const std::string zeros(40u << 20, '\0');
    deflater.push(bomb, zeros.data(), zeros.size());
    deflater.sync(bomb);
    struct {
        const char* label;
        int32_t declared;
    } cases[] = {
        {"declared beyond 2,048 chunks of 16 KiB", int32_t{ft_impl::max_data_length} + 1},
        {"inflates to more than declared", 100},
    };
    for (const auto& c : cases) {
        tarq_test::temp_tree dest;
        hostile_sender s(dest.root());
        s.header("bomb.bin");
        ASSERT_TRUE(s.wait_for_reasons(2)) << c.label;
        s.data(bomb, c.declared);
        ASSERT_TRUE(s.wait_for_reasons(3)) << c.label;
        EXPECT_EQ(reasons_to(s.t.c->client, s.id)[2], ft_impl::reason_cannot_write_file) << c.label;
        // The transfer has ended: no part file and nothing in place.
        EXPECT_TRUE(eventually([&] { return run_text(s.t.c->client, "status") == "done"; }));
        EXPECT_EQ(shell_output("ls -A " + tarq::shell_quote(dest.root())), "") << c.label;
    }
}

} // namespace
} // namespace ft_engine_test

namespace ft_engine_test {
namespace {

// Writes beyond a file-size limit fail (EFBIG once SIGXFSZ is ignored): the
// receiver ends with reason 10 and keeps nothing of the file. The file is
// large enough that the sender, sending random data raw, is still sending
// when the abort comes: a sender that has already ended its list records
// only that the files were not saved, not the reason.
TEST(FtReceiver, FailedWriteAbortsAndKeepsNoTruncatedFile) {
    tarq_test::temp_tree src, dest;
    src.write("big", random_bytes(32 << 20, 11));
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    {
        engine_pair t(dest.root());
        struct rlimit small = saved;
        small.rlim_cur = 256 * 1024;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        t.send({src.path("big")});
        const bool ended = eventually([&] {
            return run_text(t.c->op, "status") == "done" &&
                   run_text(t.c->client, "status") == "done";
        });
        ::setrlimit(RLIMIT_FSIZE, &saved);
        ASSERT_TRUE(ended);
        EXPECT_EQ(run_text(t.c->op, "code"), "Unable to write file.");
        EXPECT_EQ(run_text(t.c->client, "code"), "Unable to write file.");
        EXPECT_TRUE(eventually([&] { return run_text(t.c->op, "remote") == "cancel"; }));
    }
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(shell_output("find " + tarq::shell_quote(dest.root()) + " -mindepth 1"), "");
}

} // namespace
} // namespace ft_engine_test

namespace ft_engine_test {
namespace {

// A destination chosen while a plain transfer runs takes the next file, in
// a folder of its own there, and the final move gathers both folders.
TEST(FtReceiver, DestinationChosenMidTransferTakesTheNextFile) {
    tarq_test::temp_tree first, second;
    hostile_sender s(first.root(), ft_impl::plain_transfer);
    s.deliver(ft_impl::make_file_header(s.id, std::nullopt, 0, false, "tree"));
    s.file("tree/a", "the first file");
    ASSERT_TRUE(s.wait_for_reasons(4)); // the start, the folder, a's header and data
    const std::string node = run_nodes(s.t.c->client).back();
    zarnjson::element out;
    std::string error;
    ASSERT_TRUE(s.t.c->client.host->tree().call_state_callback(
        "destination", json('"' + second.root() + '"'), out, error, node))
        << error;
    // The next file's data is held back: its part file shows where it goes.
    s.deliver(ft_impl::make_file_header(s.id, std::nullopt, 10, true, "tree/b"));
    ASSERT_TRUE(s.wait_for_reasons(5));
    EXPECT_EQ(shell_output("cd " + tarq::shell_quote(second.root()) + " && ls */tree"),
              "b.file_part\n");
    EXPECT_EQ(run_text(s.t.c->client, "destination").rfind(second.root() + "/", 0), 0u);
    s.deliver(ft_impl::make_ack_abort(s.id, ft_impl::reason_eot, nullptr));
    EXPECT_TRUE(eventually([&] { return run_text(s.t.c->client, "status") == "done"; }));
    EXPECT_EQ(reasons_to(s.t.c->client, s.id), std::vector<int64_t>(5, ft_impl::reason_ok));
    EXPECT_EQ(shell_output("cd " + tarq::shell_quote(second.root()) + " && find . | sort"),
              ".\n./tree\n./tree/a\n./tree/b\n");
    EXPECT_EQ(shell_output("ls -A " + tarq::shell_quote(first.root())), "");
}

} // namespace
} // namespace ft_engine_test

namespace ft_engine_test {
namespace {

// The engine's limits, shortened for one test and put back.
struct short_limits {
    short_limits() {
        auto& l = ft_impl::limits();
        l.first_header_timeout_ms = 300;
        l.stall_check_ms = 50;
        l.transfers_per_connection = 8;
    }
    ~short_limits() { ft_impl::limits() = saved; }
    ft_impl::engine_limits saved = ft_impl::limits();
};

// Starts that never continue: only so many run at once, each ends after a
// while, and none leaves its receive folder behind.
TEST(FtHostileSender, EndlessStartsAreBoundedAndEnd) {
    short_limits limits;
    tarq_test::temp_tree dest;
    hostile_sender s(dest.root(), ft_impl::plain_transfer);
    constexpr int starts = 40;
    for (int i = 0; i < starts; ++i) {
        ft_impl::start_fields start;
        start.transfer_type = ft_impl::plain_transfer;
        start.total_size = 10;
        s.deliver(ft_impl::make_start("start" + std::to_string(i), start, true));
    }
    EXPECT_TRUE(eventually([&] {
        std::size_t answered = 0;
        for (int i = 0; i < starts; ++i)
            answered += reasons_to(s.t.c->client, "start" + std::to_string(i)).size();
        return answered >= starts;
    }));
    std::size_t refused = 0;
    for (int i = 0; i < starts; ++i) {
        const auto r = reasons_to(s.t.c->client, "start" + std::to_string(i));
        refused += !r.empty() && r[0] == ft_impl::reason_transfer_disabled;
    }
    EXPECT_GE(refused, std::size_t{starts - 8});
    // The first one, s's own, and every accepted one end for want of a header,
    // and their receive folders go with them.
    EXPECT_TRUE(eventually(
        [&] { return shell_output("ls -A " + tarq::shell_quote(dest.root())).empty(); }));
    EXPECT_EQ(run_text(s.t.c->client, "status"), "done");
}

// A peer's pause holds no deadline: a start never followed by a header ends
// at the first-header deadline, and a transfer the peer paused ends after the
// stall watch's time like any other that moves nothing; either way its receive
// folder goes with it.
TEST(FtHostileSender, APeersPauseEndsLikeAStall) {
    short_limits limits;
    ft_impl::limits().stall_timeout_ms = 400;
    struct {
        const char* label;
        bool header_first, use_options;
    } rows[] = {
        {"pause before any header", false, false},
        {"pause before any header, options announced", false, true},
        {"pause after a folder header", true, true},
    };
    for (const auto& row : rows) {
        tarq_test::temp_tree dest;
        hostile_sender s(dest.root(), ft_impl::plain_transfer);
        s.t.c->client.host->caps.use_options = row.use_options;
        if (row.header_first) {
            s.folder("tree");
            ASSERT_TRUE(s.wait_for_reasons(2)) << row.label;
        }
        s.deliver(ft_impl::make_option_pause(s.id, true));
        EXPECT_TRUE(eventually([&] { return run_text(s.t.c->client, "status") == "done"; }))
            << row.label;
        EXPECT_EQ(s.reasons().back(), ft_impl::reason_user_aborted) << row.label;
        EXPECT_TRUE(eventually([&] {
            return shell_output("ls -A " + tarq::shell_quote(dest.root())).empty();
        })) << row.label;
    }
}

// A sender that has sent the end of its list and waits for the receiver's
// answer takes an abort in its place as the answer: not saved.
TEST(FtHostileSender, AnAbortAfterTheEndOfTheListIsNotSaved) {
    tarq_test::temp_tree src, dest;
    src.write("a", "the only file");
    engine_pair t(dest.root());
    // The receiver waits for its host's last answer, so sends no notification yet.
    std::vector<host::pending_reply> held;
    std::atomic<int> asked{0};
    t.c->client.host->tree().on_request("file_transfer.transfer_done",
                                        [&](const zarnjson::element&, host::pending_reply r) {
                                            held.push_back(std::move(r));
                                            ++asked;
                                        });
    t.send({src.path("a")});
    ASSERT_TRUE(eventually([&] { return asked.load() == 1; }));
    ASSERT_TRUE(eventually([&] { return run_text(t.c->op, "status") == "done"; }));
    EXPECT_EQ(run_text(t.c->op, "remote"), "<none>");
    netbuf first = netbuf::from_string(t.c->op.host->outbox().front());
    int64_t type = -1;
    std::string id;
    ft_impl::pop_trailer(first, type, id);
    t.c->op.host->deliver(ft_impl::make_ack_abort(id, ft_impl::reason_cannot_write_file, nullptr));
    EXPECT_TRUE(eventually([&] { return run_text(t.c->op, "remote") == "cancel"; }));
    held[0].value(json("{}"));
    // A notification after it is not taken: the first answer stands.
    EXPECT_TRUE(eventually([&] { return run_text(t.c->client, "status") == "done"; }));
    EXPECT_EQ(run_text(t.c->op, "remote"), "cancel");
}

// Folders nested as deep as a path can name, then a file past PATH_MAX:
// every folder is made, the file is refused, and the receive folder goes
// whole. Then a receive folder that must go while every descriptor of the
// process is in use.
TEST(FtHostileSender, DeepFoldersAndNoFreeDescriptorLeaveNothing) {
    struct {
        const char* label;
        bool deep, exhaust_descriptors;
    } rows[] = {
        {"2,000 nested folders, then a path past PATH_MAX", true, false},
        {"aborted with no descriptor free", false, true},
    };
    for (const auto& row : rows) {
        tarq_test::temp_tree dest;
        hostile_sender s(dest.root(), ft_impl::plain_transfer);
        std::size_t answered = 1;
        std::string folder = "tree";
        for (int i = 0; i < (row.deep ? 2000 : 1); ++i, folder += "/d") {
            s.folder(folder);
            ++answered;
        }
        ASSERT_TRUE(s.wait_for_reasons(answered)) << row.label;
        EXPECT_EQ(s.reasons(), std::vector<int64_t>(answered, ft_impl::reason_ok)) << row.label;
        // The receive folder, seen by stat alone: it needs no descriptor.
        const std::string receive_folder =
            dest.path(shell_output("ls -A " + tarq::shell_quote(dest.root())));
        ASSERT_EQ(receive_folder.back(), '\n') << row.label;
        const std::string folder_path = receive_folder.substr(0, receive_folder.size() - 1);
        struct rlimit saved {};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        std::vector<int> filler;
        if (row.exhaust_descriptors) {
            struct rlimit tight = saved;
            tight.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 4096);
            ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
            for (int fd; (fd = ::dup(0)) >= 0;)
                filler.push_back(fd);
            s.deliver(ft_impl::make_ack_abort(s.id, ft_impl::reason_user_aborted, nullptr));
        } else {
            s.header(folder + "/" + std::string(4096 - folder.size(), 'f'));
        }
        const bool removed = eventually(
            [&] {
                struct stat st;
                return ::stat(folder_path.c_str(), &st) != 0 && errno == ENOENT;
            },
            tarq_test::hang_wait);
        for (int fd : filler)
            ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved);
        EXPECT_TRUE(removed) << row.label;
        EXPECT_TRUE(eventually([&] { return run_text(s.t.c->client, "status") == "done"; }))
            << row.label;
        if (row.deep) {
            EXPECT_EQ(s.reasons().back(), ft_impl::reason_user_aborted) << row.label;
        }
        EXPECT_EQ(shell_output("ls -A " + tarq::shell_quote(dest.root())), "") << row.label;
    }
}

// A connection that ends mid-file, as a killed sender's does, or while the
// end waits for the host's last answer: nothing of the transfer stays on
// disk (what was saved is in place) nor in memory, although the host
// answers nothing any more.
TEST(FtHostileSender, DisconnectMidTransferLeavesNothing) {
    struct {
        const char* label;
        bool list_ended;
        const char* left;
    } rows[] = {
        {"mid-file", false, ".\n"},
        {"waiting for the host", true, ".\n./tree\n./tree/a\n"},
    };
    for (const auto& row : rows) {
        tarq_test::temp_tree dest;
        hostile_sender s(dest.root(), ft_impl::plain_transfer);
        // The host of a gone session answers nothing (the replies go unanswered
        // until the test ends).
        std::vector<host::pending_reply> unanswered;
        std::atomic<int> asked{0};
        fake_host& receiver = *s.t.c->client.host;
        receiver.tree().on_request("file_transfer.transfer_done_saved_",
                                   [&](const zarnjson::element&, host::pending_reply r) {
                                       unanswered.push_back(std::move(r));
                                       ++asked;
                                   });
        s.folder("tree");
        s.file("tree/a", "the first file");
        if (row.list_ended) {
            ASSERT_TRUE(s.wait_for_reasons(4)) << row.label;
            s.deliver(ft_impl::make_ack_abort(s.id, ft_impl::reason_eot, nullptr));
            ASSERT_TRUE(eventually([&] { return asked.load() == 1; })) << row.label;
        } else {
            s.deliver(ft_impl::make_file_header(s.id, std::nullopt, 1000, true, "tree/b"));
            ASSERT_TRUE(s.wait_for_reasons(5)) << row.label;
            EXPECT_NE(shell_output("find " + tarq::shell_quote(dest.root()) + " -name b.file_part"),
                      "")
                << row.label;
        }
        // As the session's end: its transfers are cancelled, then let go.
        receiver.shutdown();
        receiver.close();
        const std::string listing = "cd " + tarq::shell_quote(dest.root()) + " && find . | sort";
        EXPECT_TRUE(eventually([&] { return shell_output(listing) == row.left; })) << row.label;
        ASSERT_TRUE(eventually([&] { return asked.load() == 1; })) << row.label;
        // The transfer has ended although its question is still open.
        EXPECT_TRUE(eventually([] { return ft::transfer_count.load() == 0; })) << row.label;
        unanswered[0].value(json(R"("")"));
    }
}

} // namespace
} // namespace ft_engine_test

namespace ft_engine_test {
namespace {

// What a transfer keeps must not grow with what a peer sends it: a folder
// header again and again, one small file after another, or empty data
// packets as fast as they come. Each row sends a round to settle the caches,
// then measures the heap across a second; the fake host only counts what it
// sends and audits. Long names make a kept name plain to see.
TEST(FtHostileSender, ReceivedHeadersKeepNoMemoryEach) {
    enum class sends { folders, files, empty_data, refused_starts };
    struct {
        const char* label;
        sends what;
        int per_round;
    } rows[] = {
        {"folder headers, repeats included", sends::folders, 20000},
        {"small files", sends::files, 4000},
        {"empty data packets", sends::empty_data, 50000},
        {"starts refused while receiving is off", sends::refused_starts, 5000},
    };
    const std::string padding(200, 'n');
    // A name kept is more than this, and so were the meters' entries per packet.
    constexpr std::ptrdiff_t allowance_per_packet = 8;
    for (const auto& row : rows) {
        tarq_test::temp_tree dest;
        hostile_sender s(dest.root(), ft_impl::plain_transfer);
        fake_host& receiver = *s.t.c->client.host;
        receiver.count_only();
        // A file is its header and one data packet, each answered.
        const int packets = (row.what == sends::files ? 2 : 1) * row.per_round;
        int sent = 0;
        if (row.what == sends::empty_data)
            s.deliver(ft_impl::make_file_header(s.id, std::nullopt, 1 << 30, true, "endless"));
        if (row.what == sends::refused_starts) receiver.caps.recv_disabled = true;
        ft_impl::start_fields start;
        start.transfer_type = ft_impl::plain_transfer;
        start.total_size = 10;
        // In bursts, each answered before the next: the packets in flight,
        // and the buffer caches they fill, are the same in every round.
        constexpr int burst = 1000;
        const auto round = [&] {
            for (int b = 0; b < row.per_round; b += burst) {
                const std::size_t answers = receiver.sent_count() + packets / row.per_round * burst;
                for (int i = 0; i < burst; ++i, ++sent)
                    if (row.what == sends::files)
                        s.file(std::to_string(sent) + padding, "x");
                    else if (row.what == sends::folders)
                        s.folder(std::to_string(sent % 16) + padding);
                    else if (row.what == sends::empty_data)
                        s.content("");
                    else
                        s.deliver(
                            ft_impl::make_start("refused" + std::to_string(sent), start, true));
                if (!eventually([&] { return receiver.sent_count() >= answers; },
                                tarq_test::hang_wait))
                    return false;
            }
            return true;
        };
        ASSERT_TRUE(round()) << row.label;
        const auto before = static_cast<std::ptrdiff_t>(tarq_test::heap_bytes());
        ASSERT_TRUE(round()) << row.label;
        const auto grown = [&] {
            return static_cast<std::ptrdiff_t>(tarq_test::heap_bytes()) - before;
        };
        // What is still on its way (hashing behind the answers) is not kept:
        // the heap settles.
        EXPECT_TRUE(eventually([&] { return grown() < allowance_per_packet * packets; }))
            << row.label << ": " << grown() / packets << " bytes a packet";
        EXPECT_TRUE(s.end()) << row.label;
    }
}

} // namespace
} // namespace ft_engine_test
