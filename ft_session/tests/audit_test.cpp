// The audit of a connection: records to the host's sink with their
// sentences, the history with its paging, sharing, bound and end.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "foundation/testing/heap_bytes.h"
#include "ft_session/audit/audit.h"
#include "ft_session/audit/audit_history.h"
#include "ft_session/testing/ft_fixture.h"

namespace ft_test {
namespace {

using record_t = host::audit_sink::record_t;

std::map<std::string, std::string> fields_of(const record_t& r) {
    return {r.pairs.begin(), r.pairs.end()};
}

// The history's count update runs 200 ms after its first new record; the
// stand-in host's nodes must not outlive its sessions, so tests wait for it.
bool count_published(const side& s, std::size_t count) {
    return eventually([&] { return s.text("file_transfer.audit.count") == std::to_string(count); });
}

TEST(FtAudit, RequestAndResultRecords) {
    plugin_host h;
    h.host.set_translation("file_transfer", "[]The operator viewed a directory.", "Angesehen.");
    connection c(side_options(false), side_options(true));
    auto audit = c.client.session().audit();
    auto* sink = c.client.host->audit_records();
    const std::size_t before = sink->records().size();

    // A listing the operator asked for, refreshed, done.
    auto list = audit->create_request("list", json(R"({"n":"/home","refresh":"refresh"})"), true);
    list->finish(json("{}"));
    // A permission: no request record; the result carries the action.
    auto permission = audit->create_request("permission", json(R"({"action":"grant"})"), false);
    permission->finish(json("{}"));
    // A failed remote transfer from the peer: cancelled, origin is the target.
    auto send = audit->create_request("send_dest.remote", json(R"({"files":["/a","/b"]})"), true);
    EXPECT_EQ(send->finish_failed(tarq::exception("disk full")).get_string_at("description", ""),
              "disk full");
    // Finished twice: one result record, the same reply.
    EXPECT_EQ(send->finish(json("{}")).get_string_at("description", ""), "disk full");
    // Suppressed: a success writes nothing more, a failure still does.
    auto quiet = audit->create_request("mkdir", json(R"({"files":["/n"]})"), false);
    quiet->suppress();
    quiet->finish(json("{}"));
    auto loud = audit->create_request("rm", json(R"({"files":["/x"]})"), false);
    loud->suppress();
    loud->finish_failed(tarq::exception("busy"));
    // Dropped without finish.
    audit->create_request("mv", json(R"({"files":["/old","/new"]})"), false);

    const auto records = sink->records();
    ASSERT_EQ(records.size() - before, 10u);
    struct {
        std::string type, state, origin, target, status, error, text;
    } expected[] = {
        {"list", "refresh", "desk", "client", "", "", "[]The operator refreshed a directory."},
        {"list", "done", "desk", "client", "200", "", "Angesehen."},
        {"permission", "grant", "client", "client", "200", "",
         "[]The client granted permission to view files to the client."},
        {"transfer", "request", "desk", "desk", "", "", "[]The operator requested a transfer."},
        {"transfer", "cancel", "desk", "desk", "500", "disk full",
         "[]The operator cancelled a transfer."},
        {"mkdir", "request", "client", "client", "", "",
         "[]The client requested to create a directory."},
        {"rm", "request", "client", "client", "", "",
         "[]The client requested to delete a file/directory."},
        {"rm", "done", "client", "client", "500", "busy", "[]The client deleted a file/directory."},
        {"mv", "request", "client", "client", "", "",
         "[]The client requested to rename a file/directory."},
        {"mv", "done", "client", "client", "500", "audit finish not called",
         "[]The client renamed a file/directory."},
    };
    std::size_t i = before;
    for (const auto& e : expected) {
        ASSERT_LT(i, records.size());
        const auto& r = records[i++];
        auto f = fields_of(r);
        EXPECT_EQ(r.level, 2);
        EXPECT_EQ(r.category, "file_transfer");
        EXPECT_EQ(f["type"], e.type);
        EXPECT_EQ(f["state"], e.state) << e.type;
        EXPECT_EQ(f["origin"], e.origin) << e.type << " " << e.state;
        EXPECT_EQ(f["target"], e.target) << e.type << " " << e.state;
        EXPECT_EQ(f["status"], e.status) << e.type << " " << e.state;
        EXPECT_EQ(f["error"], e.error) << e.type << " " << e.state;
        EXPECT_EQ(r.text, e.text);
    }
    // mkdir's suppressed success wrote nothing; mv's destination is its second file.
    EXPECT_EQ(fields_of(records.back())["destination"], "/new");
    EXPECT_EQ(fields_of(records[before])["source"], "/home");
    EXPECT_TRUE(count_published(c.client, 10));
}

TEST(FtAudit, HistoryPagingAndCount) {
    plugin_host h;
    connection c(side_options(false), side_options(true));
    auto audit = c.op.session().audit();
    for (int i = 0; i < 3; ++i)
        audit->write_record(2, "file_transfer", "", {{"n", std::to_string(i)}, {"type", "rm"}});
    audit->write_record(1, "file_transfer", "", {{"type", "manager"}, {"state", "open"}});

    const auto all = audit->query_history(json("{}"));
    EXPECT_EQ(all.get_string_at("data[0].n", ""), "0");
    ASSERT_TRUE(all.find("data") && all.find("data")->array_items());
    EXPECT_EQ(all.find("data")->array_items()->size(), 3u);
    int64_t total = 0;
    ASSERT_TRUE(all.find("total") && all.find("total")->get_number(total));
    EXPECT_EQ(total, 3);
    const auto* first = all.find("data[0]");
    ASSERT_TRUE(first && first->find("timestamp") && first->find("id"));
    EXPECT_EQ(first->get_string_at("id", "").rfind("id_", 0), 0u);

    struct {
        const char* query;
        int items; // -1: a null answer
        const char* first_n;
    } pages[] = {
        {R"({"from":1,"to":3})", 2, "1"}, {R"({"from":2})", 1, "2"}, {R"({"from":5})", -1, ""},
        {R"({"from":2,"to":2})", -1, ""}, {R"({"to":4})", -1, ""},
    };
    for (const auto& p : pages) {
        const auto answer = audit->query_history(json(p.query));
        if (p.items < 0) {
            EXPECT_EQ(answer.kind(), zarnjson::kind_null) << p.query;
            continue;
        }
        ASSERT_TRUE(answer.find("data") && answer.find("data")->array_items()) << p.query;
        EXPECT_EQ(answer.find("data")->array_items()->size(), static_cast<std::size_t>(p.items));
        EXPECT_EQ(answer.get_string_at("data[0].n", ""), p.first_n) << p.query;
    }
    // The level-1 record reached the host only; the count follows the history.
    EXPECT_TRUE(count_published(c.op, 3));
}

TEST(FtAudit, OneHistoryPerHostSessionOutlivesItsConnections) {
    plugin_host h;
    const std::size_t histories = ft_audit::history_count();
    auto op = side_options(false), cl = side_options(true);
    op.session_text = cl.session_text = "shared";
    // Without a host sink the later connections' records reach the history only.
    auto quiet_op = op, quiet_cl = cl;
    quiet_op.with_audit = quiet_cl.with_audit = false;
    {
        connection first(op, cl), second(quiet_op, quiet_cl);
        EXPECT_EQ(ft_audit::history_count(), histories + 1);
        first.op.session().audit()->write_record(2, "file_transfer", "", {{"type", "rm"}});
        int64_t total = 0;
        second.client.session().audit()->query_history(json("{}")).find("total")->get_number(total);
        EXPECT_EQ(total, 1);
        // The earliest connection publishes the count.
        EXPECT_TRUE(count_published(first.op, 1));
        first.close();
        second.op.session().audit()->write_record(2, "file_transfer", "", {{"type", "mv"}});
        // Then the next one still joined.
        EXPECT_TRUE(count_published(second.op, 2));
    }
    // A reconnect of the host session pages through the same records (the
    // newest history of an ended host session is the last to go).
    connection again(quiet_op, quiet_cl);
    const auto page = again.client.session().audit()->query_history(json("{}"));
    EXPECT_EQ(page.get_string_at("data[1].type", ""), "mv");
    EXPECT_TRUE(count_published(again.op, 2));
}

TEST(FtAudit, HistoriesOfEndedHostSessionsAreBounded) {
    plugin_host h;
    const std::size_t histories = ft_audit::history_count();
    for (std::size_t i = 0; i < ft_audit::audit_history::max_idle_histories + 3; ++i) {
        auto op = side_options(false), cl = side_options(true);
        op.session_text = cl.session_text = "ended-" + std::to_string(i);
        connection c(op, cl);
    }
    EXPECT_LE(ft_audit::history_count(),
              std::max(histories, ft_audit::audit_history::max_idle_histories));
    EXPECT_GE(ft_audit::history_count(), ft_audit::audit_history::max_idle_histories);
}

// Many short records are bounded by their count, records of long paths by
// their bytes; either way the newest stay and the heap holds about the bound.
TEST(FtAudit, HistoryKeepsTheNewestRecordsUpToItsBounds) {
    using ft_audit::audit_history;
    struct {
        const char* label;
        std::size_t path_bytes, written;
        bool by_bytes; // else by count
    } rows[] = {
        {"short paths", 1, audit_history::max_records + 5, false},
        {"long paths", 4000, 5000, true},
    };
    for (const auto& row : rows) {
        plugin_host h;
        auto op = side_options(false);
        op.with_audit = false;
        connection c(op, side_options(true));
        auto audit = c.op.session().audit();
        const std::string path(row.path_bytes, 'p');
        const std::size_t heap_before = tarq_test::heap_bytes();
        for (std::size_t i = 0; i < row.written; ++i)
            audit->write_record(2, "file_transfer", "", {{"n", std::to_string(i)}, {"path", path}});
        const std::size_t grown = tarq_test::heap_bytes() - heap_before;
        const auto first = audit->query_history(json(R"({"from":0,"to":1})"));
        int64_t total = 0;
        ASSERT_TRUE(first.find("total") && first.find("total")->get_number(total)) << row.label;
        const auto kept = static_cast<std::size_t>(total);
        if (row.by_bytes) {
            EXPECT_LE(kept * row.path_bytes, audit_history::max_bytes) << row.label;
            EXPECT_GT(2 * kept * row.path_bytes, audit_history::max_bytes) << row.label;
        } else {
            EXPECT_EQ(kept, audit_history::max_records) << row.label;
        }
        EXPECT_LT(grown, 2 * audit_history::max_bytes) << row.label << ": " << grown;
        EXPECT_EQ(first.get_string_at("data[0].n", ""), std::to_string(row.written - kept))
            << row.label;
        EXPECT_EQ(audit->level(), 0); // no host sink
        EXPECT_TRUE(count_published(c.op, kept)) << row.label;
    }
}

} // namespace
} // namespace ft_test
