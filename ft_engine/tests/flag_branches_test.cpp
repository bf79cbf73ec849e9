// The transfer's audit events with each of its audit flags on and off: one
// plain transfer of two files per row, the records the receiver's host got.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "foundation/flag/testing/scoped_flag.h"
#include "foundation/testing/log_capture.h"
#include "ft_engine/tests/engine_fixture.h"
#include "ft_engine/tests/hostile_sender.h"

namespace ft_engine_test {
namespace {

struct event {
    std::string state, file_hash, file_size;
};

// Keeps the audit entries of level 2, in the order the host holds them. A key that an entry lacks
// becomes an empty string through the map's operator[], which is how a "done" without a hash shows
// a hash size of 0.
std::vector<event> detailed_events(const side& s) {
    std::vector<event> out;
    for (const auto& entry : s.host->audit_entries()) {
        if (entry.level != 2) continue;
        std::map<std::string, std::string> f(entry.pairs.begin(), entry.pairs.end());
        out.push_back({f["state"], f["file_hash"], f["file_size"]});
    }
    return out;
}

int count(const std::vector<event>& events, const std::string& state) {
    int n = 0;
    for (const auto& e : events)
        if (e.state == state) ++n;
    return n;
}

TEST(FtFlags, AuditEventsFollowTheirFlags) {
    // A row sets one flag and leaves the others as they are. With the hash flag on there is a
    // "finish" for both files, so 2; with it off there is 1. The request flag changes the
    // "request" count alone.
    struct {
        const char* flag;
        bool on;
        int finish_events, request_events;
        bool hash_in_done;
        int sender_finish_events;
    } rows[] = {
        {"2021-04-07 PELMORA-5734 add file hash to finish event in file transfer", true, 2, 1,
         false, 2},
        // Without it one "finish" at the end, on both sides, and "done" carries the last file's
        // hash.
        {"2021-04-07 PELMORA-5734 add file hash to finish event in file transfer", false, 1, 1,
         true, 1},
        {"2020-10-06 PELMORA-5563 log request when remote starts transfer", false, 2, 0, false, 2},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.flag) + (r.on ? " on" : " off"));
        flag::testing::scoped_flag f(r.flag, r.on);
        tarq_test::temp_tree src, dest;
        src.write("a", "aaa");
        src.write("b", "bbbbb");
        engine_pair t(dest.root());
        t.send({src.path("a"), src.path("b")});
        ASSERT_TRUE(t.wait_done());
        // Read after both files are through, since the counts cover the whole transfer.
        const auto events = detailed_events(t.c->client);
        EXPECT_EQ(count(events, "finish"), r.finish_events);
        EXPECT_EQ(count(events, "request"), r.request_events);
        EXPECT_EQ(count(detailed_events(t.c->op), "finish"), r.sender_finish_events);
        for (const auto& e : events) {
            // The hash is checked where each file has its own "finish". The single one of the
            // other row is left unchecked, as there "done" carries the hash.
            if (e.state == "finish" && r.finish_events == 2) {
                EXPECT_EQ(e.file_hash.size(), 64u);
            }
            if (e.state == "done") {
                EXPECT_EQ(e.file_hash.size(), r.hash_in_done ? 64u : 0u);
                // The size in "done" is the sum of both files, 3 + 5 = 8, although the hash beside
                // it belongs to the last file.
                EXPECT_EQ(e.file_size, r.hash_in_done ? "8" : "");
            }
        }
    }
}

// The names in folder, sorted, space-separated.
std::string listing_of(const std::string& folder) {
    // A directory is read in no fixed order, so the set does the sorting. Subfolders are listed
    // too, which lets a receive folder left behind show up in the result.
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    std::string out;
    for (const auto& name : names)
        out += (out.empty() ? "" : " ") + name;
    return out;
}

// The folders a log said a transfer received into, below parent.
std::vector<std::string> receive_folders_logged(const tarq_test::log_capture& log,
                                                const std::string& parent) {
    std::vector<std::string> out;
    // The match takes in the parent and its slash, so what follows is the name below it: a line
    // ending in "set to /d/0.file_part" gives "0.file_part" for the parent "/d".
    const std::string said = "set to " + parent + "/";
    for (const auto& line : log.lines())
        if (const std::size_t at = line.find(said); at != std::string::npos) {
            std::string rest = line.substr(at + said.size());
            // Line ends are cut off because the name is later matched as a whole.
            while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r'))
                rest.pop_back();
            out.push_back(rest);
        }
    return out;
}

// The older end of a receive tells the sender nothing and waits for the
// host's "transfer_completed_notify"; both move the files into place.
TEST(FtFlags, EndOfAReceiveFollowsImproveCode) {
    struct {
        bool on;
        std::size_t notifications;
    } rows[] = {{true, 1}, {false, 0}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.on ? "on" : "off");
        flag::testing::scoped_flag f("2019-12-13 PELMORA-5420 improve file transfer code", r.on);
        tarq_test::temp_tree src, dest;
        src.write("a", "aaa");
        engine_pair t(dest.root());
        // Atomic because the handler may run on another thread than the one that polls the count.
        std::atomic<int> completed{0};
        t.c->client.host->tree().on_request(
            "file_transfer.transfer_completed_notify",
            [&](const zarnjson::element&, host::pending_reply reply) {
                ++completed;
                reply.value(json(R"("")"));
            });
        t.send({src.path("a")});
        // Waits for both sides and for the host's request, because the two ends need not finish
        // together. The request is expected once with the flag on and off; what differs is the
        // notification packet counted below.
        ASSERT_TRUE(eventually(
            [&] {
                return run_text(t.c->op, "status") == "done" &&
                       run_text(t.c->client, "status") == "done" && completed.load() == 1;
            },
            tarq_test::hang_wait));
        EXPECT_EQ(packets_sent(t.c->client, ft_impl::packet_notification), r.notifications);
        EXPECT_EQ(tarq_test::slurp(dest.path("a")), "aaa");
        // Nothing but the file may remain, so the receive folder has to be gone in both rows.
        EXPECT_EQ(listing_of(dest.root()), "a");
    }
}

// A conflict answered "save" in a file-manager transfer: beside its target,
// or with the flag off at the top of the destination.
TEST(FtFlags, SavedConflictGoesWhereTheFlagSays) {
    struct {
        bool on;
        const char* saved_as;
    } rows[] = {{true, "dest/sub/f(1)"}, {false, "dest/f(1)"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.on ? "on" : "off");
        flag::testing::scoped_flag f(
            "2021-04-19 PELMORA-5743 save conflict files to the correct location", r.on);
        tarq_test::temp_tree root;
        root.mkdir("dest/sub");
        root.write("dest/sub/f", "old");
        hostile_sender s(root.path("dest"));
        // Both dialogs get their answer before the folder and the file are sent, so whichever is
        // raised finds one waiting.
        for (const char* dialog : {"message.remote", "message.async"})
            answer(s.t.c->client, dialog, R"({"action":"yes"})");
        s.folder("sub");
        // The name meets the existing dest/sub/f. The new content has to land in a file with "(1)"
        // added, and the old file must keep its text.
        s.file("sub/f", "new");
        ASSERT_TRUE(s.end());
        EXPECT_EQ(tarq_test::slurp(root.path(r.saved_as)), "new");
        EXPECT_EQ(tarq_test::slurp(root.path("dest/sub/f")), "old");
    }
}

// The receive folder of a plain transfer: 8 random characters, or with the
// flag off the attempt's number, before ".file_part".
TEST(FtFlags, ReceiveFolderNameFollowsDestinationAndStatus) {
    struct {
        bool on;
        const char* name;
    } rows[] = {{true, "[0-9a-z]{8}\\.file_part"}, {false, "0\\.file_part"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.on ? "on" : "off");
        flag::testing::scoped_flag f(
            "2019-12-09 PELMORA-5411 file transfer target destination and status updates", r.on);
        tarq_test::temp_tree src, dest;
        src.write("a", "aaa");
        // Declared outside the block so that it captures from before the pair starts until after
        // it is destroyed; the lines are read once nothing more is being logged by it.
        tarq_test::log_capture log;
        {
            engine_pair t(dest.root());
            t.send({src.path("a")});
            ASSERT_TRUE(t.wait_done());
        }
        // The folder no longer exists when the transfer is done, as the listing below shows, so
        // its name can be had from the log alone.
        const auto folders = receive_folders_logged(log, dest.root());
        ASSERT_EQ(folders.size(), 1u);
        // regex_match needs the whole name to fit, so a longer number or a deeper path would fail,
        // where a search would accept it.
        EXPECT_TRUE(std::regex_match(folders[0], std::regex(r.name))) << folders[0];
        EXPECT_EQ(listing_of(dest.root()), "a");
    }
}

} // namespace
} // namespace ft_engine_test
