// A synchronisation whose receiving host process is killed (SIGKILL) at
// random points, over and over: each new run resumes the part file the last
// one left, and the file ends byte-identical. Two stand-in host processes,
// each with its own libfileferry, over loopback TCP.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/process/child_process.h"
#include "foundation/testing/eventually.h"
#include "foundation/testing/fs_test_util.h"

namespace {

constexpr int kills = 20;
constexpr std::size_t file_size = 24 << 20;
constexpr uint64_t min_growth = 64 << 10;

uint64_t size_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Polled every millisecond rather than eventually's growing pause: the transfer
// runs at hundreds of MB/s, and a late look would let the part file run past
// the later kill points to its end.
bool kill_point_reached(const std::string& part, uint64_t kill_at) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (size_of(part) < kill_at) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::string rest_of_output(tarq::child_process& p) {
    std::string out;
    while (p.read(tarq::child_process::append_to_string, &out, 10)) {
    }
    return out;
}

struct hosts {
    std::unique_ptr<tarq::child_process> receiver, sender;
};

hosts start(const tarq_test::temp_tree& tree, int run) {
    const std::string port_file = tree.path("port" + std::to_string(run));
    const std::string dest = tree.path("dest");
    hosts h;
    h.receiver = std::make_unique<tarq::child_process>(
        HOST_PROGRAM,
        std::vector<std::string>{FILEFERRY_SO,
                                 "--listen",
                                 "0",
                                 port_file,
                                 "--side",
                                 "1",
                                 "--operator",
                                 "0",
                                 "--host-timers",
                                 "--echo-log",
                                 "--transfers",
                                 "1",
                                 "--set",
                                 R"(file_transfer.recv="true")",
                                 "--answer",
                                 "file_transfer.change_destination_sync=\"" + dest + "\"",
                                 "--answer",
                                 "file_transfer.transfer_done={}",
                                 "--answer",
                                 R"(file_transfer.transfer_done_saved_="")",
                                 "--answer",
                                 R"(file_transfer.transfer_completed_notify="")"});
    std::string port;
    EXPECT_TRUE(tarq_test::eventually([&] {
        std::ifstream in(port_file);
        return static_cast<bool>(std::getline(in, port)) && !port.empty();
    }));
    h.sender = std::make_unique<tarq::child_process>(
        HOST_PROGRAM,
        std::vector<std::string>{FILEFERRY_SO, "--connect", port, "--side", "0", "--operator", "1",
                                 "--host-timers", "--transfers", "1", "--set",
                                 R"(file_transfer.send="true")", "--sync", tree.path("src/tree")});
    return h;
}

TEST(FtResumeKilled, ReceiverKilledAtRandomPointsResumesEachTime) {
    tarq_test::temp_tree tree;
    std::filesystem::create_directories(tree.path("src/tree"));
    std::filesystem::create_directories(tree.path("dest"));
    std::mt19937 gen(std::random_device{}());
    {
        std::ofstream out(tree.path("src/tree/big"), std::ios::binary);
        std::string block(1 << 20, '\0');
        for (std::size_t i = 0; i < file_size >> 20; ++i) {
            for (auto& c : block)
                c = static_cast<char>(gen());
            out << block;
        }
    }
    const std::string part = tree.path("dest/tree/big.file_part");
    // Kill points between 5% and 90% of the file, in order.
    std::uniform_int_distribution<uint64_t> point(file_size / 20, file_size * 9 / 10);
    std::vector<uint64_t> points(kills);
    for (auto& p : points)
        p = point(gen);
    std::sort(points.begin(), points.end());

    int resumed = 0;
    for (int run = 0; run < kills; ++run) {
        const uint64_t before = size_of(part);
        hosts h = start(tree, run);
        // Killed once the part file has passed its point, having grown in this run.
        const uint64_t kill_at = std::max(points[run], before + min_growth);
        const bool reached = kill_point_reached(part, kill_at);
        ::kill(h.receiver->pid(), SIGKILL);
        const std::string log = rest_of_output(*h.receiver);
        h.receiver->wait_exit(10);
        h.sender->kill(0);
        ASSERT_TRUE(reached) << "run " << run << "\n" << log;
        if (before == 0) continue;
        // The part file's prefix matched the sender's digest and was kept.
        EXPECT_NE(log.find("Requesting md5 of size " + std::to_string(before)), std::string::npos)
            << "run " << run << "\n"
            << log;
        const bool kept = log.find("md5 check returned 1 - continue 1") != std::string::npos ||
                          log.find("md5 check returned true - continue true") != std::string::npos;
        EXPECT_TRUE(kept) << "run " << run << "\n" << log;
        resumed += kept;
    }
    EXPECT_GE(resumed, kills - 1);

    // The last run goes to the end.
    const uint64_t before = size_of(part);
    hosts h = start(tree, kills);
    std::string log = rest_of_output(*h.receiver);
    EXPECT_TRUE(h.receiver->wait_exit(30));
    EXPECT_TRUE(h.sender->wait_exit(30));
    EXPECT_NE(log.find(": done "), std::string::npos) << log;
    EXPECT_NE(log.find("Requesting md5 of size " + std::to_string(before)), std::string::npos)
        << log;
    EXPECT_EQ(std::system(("cmp -s '" + tree.path("src/tree/big") + "' '" +
                           tree.path("dest/tree/big") + "'")
                              .c_str()),
              0);
    EXPECT_FALSE(std::filesystem::exists(part));
}

} // namespace
