// The transfer's audit events with each of its audit flags on and off: one
// plain transfer of two files per row, the records the receiver's host got.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "foundation/flag/testing/scoped_flag.h"
#include "ft_engine/tests/engine_fixture.h"

namespace ft_engine_test {
namespace {

struct event {
    std::string state, file_hash, file_size;
};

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
    struct {
        const char* flag;
        bool on;
        int finish_events, request_events;
        bool hash_in_done;
    } rows[] = {
        {"2021-04-07 PELMORA-5734 add file hash to finish event in file transfer", true, 2, 1,
         false},
        // Without it one "finish" at the end, and "done" carries the last file's hash.
        {"2021-04-07 PELMORA-5734 add file hash to finish event in file transfer", false, 1, 1,
         true},
        {"2020-10-06 PELMORA-5563 log request when remote starts transfer", false, 2, 0, false},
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
        const auto events = detailed_events(t.c->client);
        EXPECT_EQ(count(events, "finish"), r.finish_events);
        EXPECT_EQ(count(events, "request"), r.request_events);
        for (const auto& e : events) {
            if (e.state == "finish" && r.finish_events == 2) {
                EXPECT_EQ(e.file_hash.size(), 64u);
            }
            if (e.state == "done") {
                EXPECT_EQ(e.file_hash.size(), r.hash_in_done ? 64u : 0u);
                EXPECT_EQ(e.file_size, r.hash_in_done ? "8" : "");
            }
        }
    }
}

} // namespace
} // namespace ft_engine_test
