// Whole transfers between two stand-in hosts: the received tree against the
// sent one (diff -r, sha256sum), the compressed payloads against Python's
// zlib, progress and audit events, and the dialogs answered by the host.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <mutex>
#include <random>

#include "foundation/fs/file_system.h"
#include "foundation/io/netbuf.h"
#include "foundation/io/packet.h"
#include "foundation/testing/python_oracle.h"
#include "ft_engine/packets/reason_codes.h"
#include "ft_engine/packets/transfer_packets.h"
#include "ft_engine/transfer/transfer_impl.h"
#include "ft_session/audit/audit.h"
#include "ft_session/common/v4_impl.h"
#include "ft_session/testing/transfer_fixture.h"
#include "host/audit_sink.h"

namespace ft_engine_test {
namespace {

int count_events(const ft_test::side& s, const std::string& state) {
    int n = 0;
    for (const auto& r : s.host->audit_records()->records()) {
        if (r.level != ft_audit::history_level) continue;
        for (const auto& [key, value] : r.pairs)
            if (key == "state" && value == state) ++n;
    }
    return n;
}

TEST(FtTransfer, OddTreeArrivesWholeWithAndWithoutCompression) {
    tarq_test::temp_tree src;
    make_odd_tree(src.path("tree"));
    for (const bool zip : {true, false}) {
        tarq_test::temp_tree dest;
        two_hosts t(dest.root(), zip);
        t.send({src.path("tree")});
        ASSERT_TRUE(t.wait_done()) << "zip " << zip;
        EXPECT_EQ(run(std::string("diff -r ") + tarq::shell_quote(src.path("tree")) + " " +
                      tarq::shell_quote(dest.path("tree"))),
                  0)
            << "zip " << zip;
        EXPECT_EQ(tree_digests(src.path("tree")), tree_digests(dest.path("tree")));
        // Nothing of the receive folder is left beside the tree.
        EXPECT_EQ(shell_output("ls -A " + tarq::shell_quote(dest.root())), "tree\n");
        const std::string files =
            shell_output("find " + tarq::shell_quote(src.path("tree")) + " -type f | wc -l");
        const int file_count = std::stoi(files);
        EXPECT_EQ(run_text(t.c->op, "remote"), "saved");
        EXPECT_EQ(run_text(t.c->op, "progress.done"), run_text(t.c->client, "progress.done"));
        EXPECT_EQ(run_text(t.c->client, "type"), "recv");
        EXPECT_EQ(run_text(t.c->op, "type"), "send");
        // One "finish" per file on each side; one "done" each.
        EXPECT_EQ(count_events(t.c->client, "finish"), file_count);
        EXPECT_EQ(count_events(t.c->op, "finish"), file_count);
        EXPECT_EQ(count_events(t.c->client, "done"), 1);
        EXPECT_EQ(count_events(t.c->op, "done"), 1);
        // Neither was opened by a file-manager request: each is its own request.
        EXPECT_EQ(count_events(t.c->client, "request"), 1);
        EXPECT_EQ(count_events(t.c->op, "request"), 1);
        EXPECT_EQ(count_events(t.c->op, "cancel") + count_events(t.c->client, "cancel"), 0);
    }
}

TEST(FtTransfer, HundredMebibytesArriveWhole) {
    tarq_test::temp_tree src, dest;
    {
        std::ofstream out(src.path("large"), std::ios::binary);
        const std::string block = random_bytes(1 << 20, 7);
        for (int i = 0; i < 100; ++i)
            out << block;
    }
    two_hosts t(dest.root());
    t.send({src.path("large")});
    ASSERT_TRUE(t.wait_done());
    EXPECT_EQ(shell_output("sha256sum < " + tarq::shell_quote(src.path("large"))),
              shell_output("sha256sum < " + tarq::shell_quote(dest.path("large"))));
    EXPECT_EQ(run_text(t.c->client, "progress.done"), std::to_string(100 << 20));
}

// Large files are hashed beside the transfer's thread on both sides: each
// side's "finish" event still carries sha256sum's digest of its file, in
// order, small and large files mixed.
TEST(FtTransfer, FinishEventsCarryEachFilesDigest) {
    tarq_test::temp_tree src;
    const std::vector<std::pair<std::string, std::size_t>> files = {
        {"a", (1 << 20) - 1}, {"b", 5 << 20}, {"c", 70000}, {"d", (1 << 20) + 1}, {"e", 0}};
    std::vector<std::string> digests;
    src.mkdir("tree");
    for (const auto& [name, size] : files) {
        src.write("tree/" + name, random_bytes(size, static_cast<uint32_t>(size)));
        digests.push_back(shell_output("sha256sum < " + tarq::shell_quote(src.path("tree/" + name)))
                              .substr(0, 64));
    }
    for (const bool zip : {true, false}) {
        tarq_test::temp_tree dest;
        two_hosts t(dest.root(), zip);
        t.send({src.path("tree")});
        ASSERT_TRUE(t.wait_done()) << "zip " << zip;
        for (const ft_test::side* s : {&t.c->op, &t.c->client}) {
            std::vector<std::string> finished;
            for (const auto& r : s->host->audit_records()->records()) {
                if (r.level != ft_audit::history_level) continue;
                std::map<std::string, std::string> f(r.pairs.begin(), r.pairs.end());
                if (f["state"] == "finish") finished.push_back(f["file_hash"]);
            }
            EXPECT_EQ(finished, digests)
                << "zip " << zip << (s == &t.c->op ? ", sender" : ", receiver");
        }
    }
}

// The data payloads of one transfer, in order, as the sender put them on the wire.
struct payload {
    std::string tag;
    int32_t raw_length;
    std::string bytes;
};

std::vector<payload> data_payloads(const ft_test::side& sender) {
    std::vector<payload> out;
    for (const auto& [kind, bytes] : sender.host->outbox()) {
        netbuf p = netbuf::from_string(bytes);
        int64_t type = -1;
        std::string id;
        try {
            netbuf_packet::pop_int64(p, type);
            netbuf_packet::pop_string(p, id);
        } catch (const tarq::exception&) {
            continue;
        }
        if (type != ft_impl::packet_data) continue;
        bool ack = false;
        payload d;
        netbuf data;
        netbuf_packet::pop_bool(p, ack);
        netbuf_packet::pop_string(p, d.tag);
        netbuf_packet::pop_int32(p, d.raw_length);
        netbuf_packet::pop_netbuf(p, data);
        d.bytes = data.to_string();
        out.push_back(std::move(d));
    }
    return out;
}

TEST(FtTransfer, EveryPayloadInflatesWithOnePythonDecompressor) {
    tarq_test::temp_tree src, dest;
    make_odd_tree(src.path("tree"));
    // Text long enough to be deflated in pieces side by side, and a file
    // that turns from noise into text, so raw and deflated pieces alternate.
    src.write("tree/text", text_bytes(6 << 20, 1));
    src.write("tree/mixed", random_bytes(300000, 2) + text_bytes(700000, 3) +
                                random_bytes(200000, 4) + text_bytes(50000, 5));
    two_hosts t(dest.root());
    t.send({src.path("tree")});
    ASSERT_TRUE(t.wait_done());
    EXPECT_EQ(tree_digests(src.path("tree")), tree_digests(dest.path("tree")));
    const auto payloads = data_payloads(t.c->op);
    ASSERT_FALSE(payloads.empty());
    std::vector<std::string> lines;
    std::size_t raw_pieces = 0, deflated_pieces = 0;
    for (const auto& d : payloads) {
        ASSERT_TRUE(d.tag == "z" || d.tag.empty());
        (d.tag.empty() ? raw_pieces : deflated_pieces)++;
        lines.push_back("h" + tarq_test::to_hex(d.bytes) + " " + std::to_string(d.raw_length) +
                        " " + (d.tag.empty() ? "raw" : "z"));
    }
    // Noise goes as it is, text deflated.
    EXPECT_GT(raw_pieces, 0u);
    EXPECT_GT(deflated_pieces, 0u);
    // One decompressor for the whole transfer, fed only the deflated pieces:
    // each ends with a sync flush, so it yields exactly its raw length at once.
    const char* script = R"(
import sys, zlib, hashlib
d = zlib.decompressobj()
h = hashlib.sha256()
for line in sys.stdin:
    data, length, tag = line.split()
    raw = bytes.fromhex(data[1:])
    out = d.decompress(raw) if tag == "z" else raw
    print("ok" if len(out) == int(length) else "bad %d %s" % (len(out), length))
    h.update(out)
print(h.hexdigest())
)";
    const auto answers = tarq_test::run_python(script, lines);
    if (!answers) GTEST_SKIP() << "no Python";
    ASSERT_EQ(answers->size(), payloads.size() + 1);
    for (std::size_t i = 0; i < payloads.size(); ++i)
        EXPECT_EQ((*answers)[i], "ok") << i;
    // The inflated stream is the files' contents in the order they were sent.
    std::string sent;
    for (const auto& [kind, bytes] : t.c->op.host->outbox()) {
        netbuf p = netbuf::from_string(bytes);
        int64_t type = -1;
        std::string id, relative;
        try {
            netbuf_packet::pop_int64(p, type);
            netbuf_packet::pop_string(p, id);
        } catch (const tarq::exception&) {
            continue;
        }
        if (type != ft_impl::packet_file_header) continue;
        bool is_file = false;
        netbuf_packet::pop_string(p, relative);
        netbuf_packet::pop_bool(p, is_file);
        if (is_file) sent += shell_output("cat " + tarq::shell_quote(src.path(relative)));
    }
    const auto digest = tarq_test::run_python(
        "import sys, hashlib\nprint(hashlib.sha256(bytes.fromhex(sys.stdin.read().strip()))."
        "hexdigest())\n",
        {tarq_test::to_hex(sent)});
    ASSERT_TRUE(digest && !digest->empty());
    EXPECT_EQ(answers->back(), digest->front());
}

TEST(FtTransfer, ProgressAndEventsOfTheReceiver) {
    tarq_test::temp_tree src, dest;
    src.write("a.txt", random_bytes(70000, 1));
    two_hosts t(dest.root());
    t.send({src.path("a.txt")});
    ASSERT_TRUE(t.wait_done());
    EXPECT_EQ(run_text(t.c->client, "progress.size"), "70000");
    EXPECT_EQ(run_text(t.c->client, "progress.done"), "70000");
    EXPECT_EQ(run_text(t.c->op, "progress.done"), "70000");
    EXPECT_EQ(run_text(t.c->client, "destination"), dest.root());
    EXPECT_EQ(run_text(t.c->client, "progress.file"), dest.path("a.txt"));
    EXPECT_EQ(run_text(t.c->client, "options"), R"({"cancel":0,"limit_bps":0,"pause":0})");
    // The sender's "done" event carries the file's digest in its finish event.
    bool hashed = false;
    const std::string digest = shell_output("sha256sum " + tarq::shell_quote(src.path("a.txt")));
    for (const auto& r : t.c->client.host->audit_records()->records())
        for (const auto& [key, value] : r.pairs)
            if (key == "file_hash" && !value.empty()) hashed = digest.rfind(value, 0) == 0;
    EXPECT_TRUE(hashed);
    EXPECT_EQ(count_events(t.c->client, "start"), 1);
    EXPECT_EQ(count_events(t.c->client, "request"), 1);
    // The sender's notice names the files; the receiver's chat says they arrived.
    bool listed = false, received = false;
    for (const auto& n : t.c->op.host->notices())
        listed = listed || (n.count("%1") && n.at("%1") == " a.txt" &&
                            n.at("text").find("starting File Transfer:") != std::string::npos);
    for (const auto& n : t.c->client.host->notices())
        received = received || (n.count("text") && n.at("text") == "has received file(s).");
    EXPECT_TRUE(listed);
    EXPECT_TRUE(received);
    // The ended transfers live on (their keys drop late packets) until the connection ends.
    EXPECT_EQ(t.c->client.text("file_transfer.active_trans"), "1");
    EXPECT_EQ(t.c->op.text("file_transfer.active_trans"), "1");
}

} // namespace
} // namespace ft_engine_test

namespace ft_engine_test {
namespace {

std::string start_file_manager_send(two_hosts& t, const std::string& path,
                                    const std::string& destination, const std::string& key) {
    return ft_impl::start_transfer(
        t.op_session(), {.ask = false, .type = ft_impl::remote_file_manager, .files = {path}},
        destination, false, "", key);
}

TEST(FtTransfer, FileManagerStartOnlyWhenAskedOrPermitted) {
    struct {
        const char* label;
        bool key_stored, permitted, accepted;
    } cases[] = {
        {"asked by this side", true, false, true},
        {"files managed remotely", false, true, true},
        {"the peer's word alone", false, false, false},
    };
    for (const auto& c : cases) {
        tarq_test::temp_tree src, dest;
        src.write("a.txt", random_bytes(3000, 3));
        two_hosts t(dest.root());
        if (c.key_stored) t.c->client.session().set_value("key-1", "group-1");
        if (c.permitted)
            t.c->client.host->tree().set_text("file_transfer.permissions.files_managed_remotely",
                                              "true");
        ASSERT_FALSE(start_file_manager_send(t, src.path("a.txt"), dest.root(), "key-1").empty());
        ASSERT_TRUE(
            eventually([&] { return run_text(t.c->op, "status") == "done"; }, tarq_test::hang_wait))
            << c.label;
        if (c.accepted) {
            ASSERT_TRUE(t.wait_done()) << c.label;
            EXPECT_EQ(run(std::string("cmp ") + tarq::shell_quote(src.path("a.txt")) + " " +
                          tarq::shell_quote(dest.path("a.txt"))),
                      0)
                << c.label;
            // The event group the receiver stored under its request key is used once.
            EXPECT_EQ(t.c->client.session().has_value("key-1"), false) << c.label;
        } else {
            EXPECT_EQ(run_text(t.c->op, "code"), "File Transfer is disabled.");
            EXPECT_EQ(run_text(t.c->op, "code_nice"),
                      "You do not have permission to transfer files in this direction.");
            EXPECT_FALSE(tarq::file_exists(dest.path("a.txt")));
            // The refusal reaches the sender before the receiver's node has gone.
            EXPECT_TRUE(eventually([&] { return run_nodes(t.c->client).empty(); })) << c.label;
        }
    }
}

TEST(FtTransfer, ConflictAnswersOfTheFileManager) {
    struct {
        const char* action;
        const char* kept; // content of a.txt afterwards
        bool saved_aside; // a(1).txt holds the new content
        bool cancelled;
    } cases[] = {
        {"yes", "old", true, false},
        {"no", "new", false, false},
        {"cancel", "old", false, true},
    };
    for (const auto& c : cases) {
        tarq_test::temp_tree src, dest;
        src.write("a.txt", "new");
        dest.write("a.txt", "old");
        two_hosts t(dest.root());
        t.c->client.session().set_value("key-1", "");
        // The receiver of a file-manager transfer asks the peer's user.
        answer(t.c->client, "message.remote", std::string(R"({"action":")") + c.action + R"("})");
        ASSERT_FALSE(start_file_manager_send(t, src.path("a.txt"), dest.root(), "key-1").empty());
        ASSERT_TRUE(eventually(
            [&] {
                return run_text(t.c->op, "status") == "done" &&
                       run_text(t.c->client, "status") == "done";
            },
            tarq_test::hang_wait))
            << c.action;
        EXPECT_EQ(shell_output("cat " + tarq::shell_quote(dest.path("a.txt"))), c.kept) << c.action;
        EXPECT_EQ(tarq::file_exists(dest.path("a(1).txt")), c.saved_aside) << c.action;
        if (c.saved_aside) {
            EXPECT_EQ(shell_output("cat " + tarq::shell_quote(dest.path("a(1).txt"))), "new");
        }
        EXPECT_FALSE(tarq::file_exists(dest.path("a.txt.file_part"))) << c.action;
        EXPECT_TRUE(eventually([&] { return run_text(t.c->op, "remote") != "<none>"; }));
        EXPECT_EQ(run_text(t.c->op, "remote"), c.cancelled ? "cancel" : "saved") << c.action;
    }
}

TEST(FtTransfer, PlainConflictAnsweredSaveKeepsBoth) {
    tarq_test::temp_tree src, dest;
    src.write("a.txt", "new");
    dest.write("a.txt", "old");
    two_hosts t(dest.root());
    answer(t.c->client, "retry_file_move", R"({"action":"save","checkbox":"false"})");
    t.send({src.path("a.txt")});
    ASSERT_TRUE(t.wait_done());
    EXPECT_EQ(shell_output("cat " + tarq::shell_quote(dest.path("a.txt"))), "old");
    EXPECT_EQ(shell_output("cat " + tarq::shell_quote(dest.path("a(1).txt"))), "new");
    EXPECT_EQ(shell_output("ls -A " + tarq::shell_quote(dest.root())), "a(1).txt\na.txt\n");
}

TEST(FtTransfer, NoProgressEndsTheTransferWithAReason) {
    const auto saved = ft_impl::limits();
    ft_impl::limits().stall_timeout_ms = 300;
    ft_impl::limits().stall_check_ms = 50;
    tarq_test::temp_tree src, dest;
    src.write("a.txt", random_bytes(100000, 5));
    {
        two_hosts t(dest.root());
        // The receiver's answers go nowhere: its socket is gone.
        t.c->client.session().shutdown();
        t.send({src.path("a.txt")});
        ASSERT_TRUE(eventually([&] { return run_text(t.c->op, "status") == "done"; },
                               tarq_test::hang_wait));
        EXPECT_EQ(run_text(t.c->op, "code"), "User aborted operation.");
        EXPECT_EQ(run_text(t.c->op, "code_nice"), "The transfer made no progress and was stopped.");
        EXPECT_EQ(count_events(t.c->op, "cancel"), 1);
    }
    ft_impl::limits() = saved;
}

using record_fields = std::map<std::string, std::string>;

// A transfer's records as the host or the history got them: the files'
// "finish" in the order they were sent (their names sort so), on the receiver
// each right after its file's "start", and the final event last. Empty when so.
std::string order_fault(const std::vector<record_fields>& records, const std::string& last,
                        bool start_per_file) {
    std::string started, finished;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const record_fields& r = records[i];
        const std::string state = r.count("state") ? r.at("state") : "";
        const std::string source = r.count("source") ? r.at("source") : "";
        if (state == "start") started = source;
        if (state == "finish") {
            if (start_per_file && source != started)
                return "finish of " + source + " after the start of " + started;
            if (source <= finished) return "finish of " + source + " after " + finished;
            finished = source;
        }
        if ((state == last) != (i + 1 == records.size()))
            return state + " at " + std::to_string(i) + " of " + std::to_string(records.size());
    }
    return records.empty() ? "no records" : "";
}

std::vector<record_fields> sink_records(const ft_test::side& s, const std::string& operation) {
    std::vector<record_fields> out;
    for (const auto& r : s.host->audit_records()->records()) {
        record_fields fields(r.pairs.begin(), r.pairs.end());
        if (r.level == ft_audit::history_level && fields["operation"] == operation)
            out.push_back(std::move(fields));
    }
    return out;
}

int count_state(const std::vector<record_fields>& records, const std::string& state) {
    int n = 0;
    for (const auto& r : records)
        if (r.count("state") && r.at("state") == state) ++n;
    return n;
}

// The history a reconnect of the host session finds: each record's state,
// source and operation.
std::vector<record_fields> history_records(host::session_options options) {
    options.with_audit = false;
    ft_test::connection again(options, ft_test::side_options(true));
    const zarnjson::element history = again.op.session().audit()->query_history(json("{}"));
    std::vector<record_fields> records;
    if (const auto* data = history.find("data"); data && data->array_items())
        for (const auto& item : *data->array_items()) {
            record_fields fields;
            for (const char* key : {"state", "source", "operation"})
                fields[key] = item.get_string_at(key, "");
            records.push_back(std::move(fields));
        }
    return records;
}

// Sets the newest transfer's "limit_bps" as soon as its controls take it;
// empty, or the last refusal.
std::string limit_once_it_takes_it(ft_test::side& s, const std::string& limit) {
    zarnjson::element out;
    std::string error;
    const bool set = eventually([&] {
        const auto nodes = run_nodes(s);
        return !nodes.empty() && s.host->tree().call_state_callback("limit_bps", json(limit), out,
                                                                    error, nodes.back());
    });
    return set ? "" : error.empty() ? "no transfer" : error;
}

// A limit the sender's host sets as soon as the transfer takes it reaches the
// peer after the start, which names the transfer: the transfer completes.
TEST(FtTransfer, ALimitSetBeforeTheStartFollowsIt) {
    tarq_test::temp_tree src;
    src.write("f", random_bytes(64 << 10, 5));
    for (int round = 0; round < 5; ++round) {
        tarq_test::temp_tree dest;
        two_hosts t(dest.root());
        t.send({src.path("f")});
        ASSERT_EQ(limit_once_it_takes_it(t.c->op, "1000000000"), "");
        ASSERT_TRUE(t.wait_done()) << round;
        EXPECT_EQ(run_text(t.c->op, "remote"), "saved") << round;
        EXPECT_TRUE(tarq_test::slurp(dest.path("f")) == tarq_test::slurp(src.path("f"))) << round;
    }
}

// A transfer that the connection's end cuts off still audits its cancel:
// a reconnect of the host session finds it in the history.
TEST(FtTransfer, TransferCutByTheConnectionsEndIsAuditedCancelled) {
    tarq_test::temp_tree src, dest;
    src.write("big", random_bytes(8 << 20, 3));
    auto options = ft_test::side_options(false);
    {
        two_hosts t(dest.root());
        options.session_text = ft_common::v4_impl::make(&t.c->op.session())->host_session_text();
        t.send({src.path("big")});
        // Slowed down as soon as it exists, before the peer's answer lets data
        // flow, so that it still runs when the connection ends.
        ASSERT_EQ(limit_once_it_takes_it(t.c->op, "1000"), "");
    } // the connections end here, the transfer still running
    int cancels = 0;
    for (const auto& r : history_records(options))
        if (r.at("state") == "cancel" && r.at("operation") == "send") ++cancels;
    EXPECT_EQ(cancels, 1);
}

// The records of each file leave the transfer's thread in batches: all of
// them still reach the host and the history, in order, also when the
// connection's end cuts the transfer off.
TEST(FtTransfer, EveryFilesRecordsArriveInOrderAlsoWhenTheConnectionIsCut) {
    constexpr int files = 400;
    tarq_test::temp_tree src;
    src.mkdir("many");
    for (int i = 0; i < files; ++i) {
        const std::string n = std::to_string(i);
        src.write("many/f" + std::string(3 - n.size(), '0') + n, random_bytes(8192, i));
    }
    {
        tarq_test::temp_tree dest;
        two_hosts t(dest.root(), false);
        t.send({src.path("many")});
        ASSERT_TRUE(t.wait_done());
        // The sender writes its "done" once it has read the receiver's notification.
        ASSERT_TRUE(eventually([&] { return count_state(sink_records(t.c->op, "send"), "done"); }));
        for (const ft_test::side* s : {&t.c->op, &t.c->client}) {
            const auto records = sink_records(*s, s == &t.c->op ? "send" : "recv");
            EXPECT_EQ(order_fault(records, "done", s == &t.c->client), "");
            EXPECT_EQ(count_state(records, "finish"), files);
        }
    }
    tarq_test::temp_tree dest;
    auto options = ft_test::side_options(false);
    {
        two_hosts t(dest.root(), false);
        options.session_text = ft_common::v4_impl::make(&t.c->op.session())->host_session_text();
        t.send({src.path("many")});
        // Slowed from the receiver, whose transfer exists only once the
        // sender's does: an option for a transfer the peer does not know yet
        // would end it as an invalid message.
        ASSERT_TRUE(eventually([&] { return !run_nodes(t.c->client).empty(); }));
        zarnjson::element out;
        std::string error;
        ASSERT_TRUE(t.c->client.host->tree().call_state_callback(
            "limit_bps", json("100"), out, error, run_nodes(t.c->client).back()))
            << error;
        ASSERT_TRUE(
            eventually([&] { return count_state(sink_records(t.c->op, "send"), "finish") >= 3; },
                       tarq_test::hang_wait));
    } // the connections end here, the transfer still running
    std::vector<record_fields> records;
    for (auto& r : history_records(options))
        if (r["operation"] == "send") records.push_back(std::move(r));
    EXPECT_EQ(order_fault(records, "cancel", false), "");
    EXPECT_GE(count_state(records, "finish"), 3);
    EXPECT_LT(count_state(records, "finish"), files);
}

} // namespace
} // namespace ft_engine_test

namespace ft_engine_test {
namespace {

std::map<std::string, std::string> string_members(const zarnjson::element& e) {
    std::map<std::string, std::string> out;
    if (const auto* members = e.object_members())
        for (const auto& [name, value] : *members)
            out[name] = value.string_or_empty();
    return out;
}

// Records what each named request carried and answers it.
class recorded_answers {
  public:
    void answer(ft_test::side& s, const std::string& name, const std::string& reply) {
        s.host->tree().on_request(
            "file_transfer." + name,
            [this, name, reply](const zarnjson::element& v, host::pending_reply r) {
                {
                    std::lock_guard<std::mutex> g(lock_);
                    asked_[name] = v;
                }
                r.value(json(reply));
            });
    }
    zarnjson::element asked(const std::string& name) {
        std::lock_guard<std::mutex> g(lock_);
        return asked_[name];
    }

  private:
    std::mutex lock_;
    std::map<std::string, zarnjson::element> asked_;
};

TEST(FtTransfer, UnusableDestinationAsksForAnotherFolder) {
    tarq_test::temp_tree src, dest;
    src.write("a.txt", "content");
    ASSERT_EQ(::mkdir(dest.path("chosen").c_str(), 0755), 0);
    // The configured folder does not exist: the probe fails.
    two_hosts t(dest.path("missing"));
    recorded_answers r;
    r.answer(t.c->client, "change_destination_access", R"("retry")");
    r.answer(t.c->client, "change_destination_folder", '"' + dest.path("chosen") + '"');
    r.answer(t.c->client, "retry_file_move", R"({"action":"save"})");
    r.answer(t.c->client, "transfer_done", "{}");
    r.answer(t.c->client, "show_transfer", R"({"action":"save"})");
    t.send({src.path("a.txt")});
    ASSERT_TRUE(t.wait_done());
    EXPECT_EQ(shell_output("cat " + tarq::shell_quote(dest.path("chosen/a.txt"))), "content");
    EXPECT_EQ(run_text(t.c->client, "destination"), dest.path("chosen"));
    const std::string number = run_text(t.c->client, "state_ID");
    using fields = std::map<std::string, std::string>;
    EXPECT_EQ(string_members(r.asked("change_destination_access")),
              (fields{{"text", "Could not set the download location. Click \"Browse\" to select a "
                               "different download location."},
                      {"transfer_id", number},
                      {"type", "folder"}}));
    EXPECT_EQ(string_members(r.asked("change_destination_folder")),
              (fields{{"folder", dest.path("missing")},
                      {"text", "Please select destination folder."},
                      {"transfer_id", number},
                      {"type", "folder"}}));
    EXPECT_EQ(string_members(r.asked("transfer_done")),
              (fields{{"expecting", "map(action(open|cancel)&|destination(dest path))"},
                      {"transfer_id", number}}));
    EXPECT_EQ(r.asked("show_transfer").to_string(), R"({"t_id":)" + number + "}");
    // No conflict: the move question was not asked.
    EXPECT_EQ(r.asked("retry_file_move").kind(), zarnjson::kind_null);
}

TEST(FtTransfer, NoFolderChosenEndsTheTransfer) {
    tarq_test::temp_tree src, dest;
    src.write("a.txt", "content");
    two_hosts t(dest.path("missing"));
    answer(t.c->client, "change_destination_access", R"("cancel")");
    t.send({src.path("a.txt")});
    ASSERT_TRUE(eventually([&] {
        return run_text(t.c->op, "status") == "done" && run_text(t.c->client, "status") == "done";
    }));
    EXPECT_EQ(run_text(t.c->op, "code"), "User aborted operation.");
    EXPECT_EQ(count_events(t.c->op, "cancel"), 1);
    EXPECT_EQ(shell_output("ls -A " + tarq::shell_quote(dest.root())), "");
}

} // namespace
} // namespace ft_engine_test
