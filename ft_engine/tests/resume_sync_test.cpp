// Resumption and synchronisation between two engines behind fake hosts: what crosses
// the wire when a part file is resumed or started over, a tree synchronised
// twice (rsync as the judge of unchanged files, stat(1) for times), and the
// host's pause and limit mirrored on the peer.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "foundation/io/netbuf.h"
#include "foundation/io/packet.h"
#include "ft_engine/packets/reason_codes.h"
#include "ft_engine/packets/transfer_packets.h"
#include "ft_engine/sync/sync_records.h"
#include "ft_engine/tests/engine_fixture.h"
#include "ft_engine/tests/hostile_sender.h"

namespace ft_engine_test {
namespace {

// What one side put on the wire, packet by packet, from a point in its outbox.
struct wire_log {
    uint64_t file_bytes = 0;                  // raw bytes of data packets
    std::map<std::string, uint64_t> bytes_of; // by relative path of the header before
    std::vector<int64_t> reasons;             // type 3, in order
    std::vector<uint64_t> offsets;            // payloads of reasons 20 and 21
    int digest_replies = 0;
    int headers = 0;
};

wire_log read_wire(const side& s, std::size_t from = 0) {
    wire_log w;
    const auto outbox = s.host->outbox();
    std::string current;
    for (std::size_t i = from; i < outbox.size(); ++i) {
        netbuf p = netbuf::from_string(outbox[i]);
        int64_t type = -1;
        std::string id;
        try {
            ft_impl::pop_trailer(p, type, id);
        } catch (const tarq::exception&) {
            continue;
        }
        if (type == ft_impl::packet_file_header) {
            ++w.headers;
            current = ft_impl::read_file_header(p).relative_path;
        } else if (type == ft_impl::packet_data) {
            ft_impl::data_fields d;
            (void)ft_impl::read_data(p, s.host->caps.zip, d);
            const uint64_t n =
                d.compressed ? static_cast<uint64_t>(d.uncompressed_length) : d.payload.size();
            w.file_bytes += n;
            w.bytes_of[current] += n;
        } else if (type == ft_impl::packet_ack_abort) {
            w.reasons.push_back(ft_impl::read_reason(p));
            if (w.reasons.back() == ft_impl::reason_skip_file ||
                w.reasons.back() == ft_impl::reason_get_md5)
                w.offsets.push_back(ft_impl::read_offset(p));
        } else if (type == ft_impl::packet_digest_reply) {
            ++w.digest_replies;
        }
    }
    return w;
}

// temp_tree::write with the folders it needs.
std::string put(const tarq_test::temp_tree& t, const std::string& relative,
                const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(t.path(relative)).parent_path());
    return t.write(relative, content);
}

int count(const std::vector<int64_t>& v, int64_t x) {
    return static_cast<int>(std::count(v.begin(), v.end(), x));
}

std::string mtime_text(const std::string& path) {
    return shell_output("stat -c %Y " + tarq::shell_quote(path));
}

// Synchronisations from the operator's folder into the client's.
class sync_hosts : public engine_pair {
  public:
    explicit sync_hosts(const std::string& dest) : engine_pair(dest) {
        answer(c->client, "change_destination_sync", '"' + dest + '"');
    }
    // Runs one synchronisation of path to its end; the outbox positions
    // before it are returned so that each run's packets can be told apart.
    std::pair<std::size_t, std::size_t> sync(const std::string& path) {
        const std::pair<std::size_t, std::size_t> before{c->op.host->outbox().size(),
                                                         c->client.host->outbox().size()};
        const std::size_t runs = run_nodes(c->op).size();
        ft_impl::start_send(op_session(),
                            {.ask = false, .type = ft_impl::synchronisation, .files = {path}});
        EXPECT_TRUE(eventually([&] { return run_nodes(c->op).size() == runs + 1; }));
        EXPECT_TRUE(wait_done());
        return before;
    }
};

TEST(FtResume, MatchingPrefixResumesWithOneDigestExchange) {
    tarq_test::temp_tree src, dest;
    const std::string content = random_bytes(1048577, 3);
    put(src, "tree/big", content);
    struct {
        const char* what;
        std::string part;
        uint64_t sent;
        bool resumed;
    } rows[] = {
        {"prefix of the file", content.substr(0, 300000), 1048577 - 300000, true},
        {"prefix of another file", random_bytes(300000, 4), 1048577, false},
    };
    for (const auto& r : rows) {
        std::filesystem::remove_all(dest.path("tree"));
        put(dest, "tree/big.file_part", r.part);
        sync_hosts t(dest.root());
        t.sync(src.path("tree"));
        EXPECT_TRUE(tarq_test::slurp(dest.path("tree/big")) == content) << r.what;
        EXPECT_FALSE(std::filesystem::exists(dest.path("tree/big.file_part"))) << r.what;
        const wire_log sender = read_wire(t.c->op), receiver = read_wire(t.c->client);
        EXPECT_EQ(sender.file_bytes, r.sent) << r.what;
        EXPECT_EQ(sender.digest_replies, 1) << r.what;
        EXPECT_EQ(count(receiver.reasons, ft_impl::reason_get_md5), 1) << r.what;
        // 21 asks for the part file's length; 20 continues from it, or 0 starts over.
        ASSERT_FALSE(receiver.offsets.empty()) << r.what;
        EXPECT_EQ(receiver.offsets.front(), 300000u) << r.what;
        EXPECT_EQ(count(receiver.reasons, ft_impl::reason_skip_file), r.resumed ? 1 : 0) << r.what;
        EXPECT_EQ(mtime_text(dest.path("tree/big")), mtime_text(src.path("tree/big")));
    }
}

TEST(FtSync, SecondRunSendsNoDataAndChangesTravel) {
    tarq_test::temp_tree src, dest;
    put(src, "tree/a.txt", random_bytes(5000, 1));
    put(src, "tree/sub/b.bin", random_bytes(70000, 2));
    put(src, "tree/sub/c [x].txt", random_bytes(10, 3));
    put(src, "tree/empty", "");
    sync_hosts t(dest.root());

    t.sync(src.path("tree"));
    EXPECT_EQ(tree_digests(src.path("tree")),
              shell_output("cd " + tarq::shell_quote(dest.path("tree")) +
                           " && find . -type f ! -name .file.sync.dat -print0 | LC_ALL=C sort -z"
                           " | xargs -0 -r sha256sum"));
    for (const char* f : {"tree/a.txt", "tree/sub/b.bin", "tree/sub/c [x].txt", "tree/empty"})
        EXPECT_EQ(mtime_text(dest.path(f)), mtime_text(src.path(f))) << f;
    // rsync, comparing size and time, finds every file unchanged.
    const std::string rsync =
        "rsync -ani --exclude=.file.sync.dat " + tarq::shell_quote(src.path("tree") + "/") + " " +
        tarq::shell_quote(dest.path("tree") + "/") + " | grep -v '^\\.d' || true";
    EXPECT_EQ(shell_output(rsync), "");

    const auto second = t.sync(src.path("tree"));
    const wire_log again = read_wire(t.c->op, second.first);
    EXPECT_EQ(again.file_bytes, 0u);
    EXPECT_EQ(again.headers, 6); // two folders and four files, each skipped

    // One file changed at the sender, one at the receiver: both travel, and
    // the receiver's own change is kept under a new name.
    put(src, "tree/a.txt", "changed at the sender");
    const std::string local_b = random_bytes(70000, 9);
    put(dest, "tree/sub/b.bin", local_b);
    // Same size, another time: the receiver's copy changed since the last run.
    struct stat st {};
    ::stat(src.path("tree/sub/b.bin").c_str(), &st);
    const struct utimbuf later = {st.st_atime, st.st_mtime + 1000};
    ::utime(dest.path("tree/sub/b.bin").c_str(), &later);
    const auto third = t.sync(src.path("tree"));
    wire_log changed = read_wire(t.c->op, third.first);
    EXPECT_EQ(changed.bytes_of.size(), 2u);
    EXPECT_EQ(changed.bytes_of["tree/a.txt"], 21u);
    EXPECT_EQ(changed.bytes_of["tree/sub/b.bin"], 70000u);
    EXPECT_EQ(tarq_test::slurp(dest.path("tree/a.txt")), "changed at the sender");
    EXPECT_TRUE(tarq_test::slurp(dest.path("tree/sub/b.bin")) ==
                tarq_test::slurp(src.path("tree/sub/b.bin")));
    EXPECT_TRUE(tarq_test::slurp(dest.path("tree/sub/b(1).bin")) == local_b);
    EXPECT_EQ(mtime_text(dest.path("tree/a.txt")), mtime_text(src.path("tree/a.txt")));
    EXPECT_EQ(shell_output(rsync), "");
}

// The names in a folder's record file, each with its record's modification time.
std::map<std::string, int64_t> recorded_times(const std::string& folder) {
    std::map<std::string, int64_t> out;
    for (const auto& [name, record] :
         ft_sync::read_sync_file(folder + "/" + ft_sync::record_file_name)) {
        const auto fields = ft_impl::read_remaining_header(record).sync;
        out[name] = fields ? fields->modification_time : -1;
    }
    return out;
}

TEST(FtSync, EveryPlacedFileHasItsRecordHoweverTheListRuns) {
    const ft_impl::sync_header_fields folder{true, 0, 1};
    auto file_at = [](int64_t mtime) { return ft_impl::sync_header_fields{false, 0, mtime}; };
    struct {
        const char* what;
        std::vector<std::string> files; // a folder ends in "/"; file i has time 1000 + i
        bool cancel;                    // the sender cancels once all have come
        std::map<std::string, int64_t> tree, sub;
    } rows[] = {
        {"end of the list", {"tree/", "tree/a", "tree/b"}, false, {{"a", 1001}, {"b", 1002}}, {}},
        {"between folders and back",
         {"tree/", "tree/a", "tree/sub/", "tree/sub/b", "tree/c"},
         false,
         {{"a", 1001}, {"c", 1004}},
         {{"b", 1003}}},
        // The last file is not placed: it has no record.
        {"cancel midway",
         {"tree/", "tree/a", "tree/sub/", "tree/sub/b", "tree/c"},
         true,
         {{"a", 1001}},
         {{"b", 1003}}},
    };
    for (const auto& r : rows) {
        tarq_test::temp_tree dest;
        hostile_sender s(dest.root(), ft_impl::synchronisation);
        std::size_t answers = 1; // the start's
        for (std::size_t i = 0; i < r.files.size(); ++i) {
            const std::string& f = r.files[i];
            if (f.back() == '/') {
                s.folder(f.substr(0, f.size() - 1), folder);
                answers += 1;
            } else {
                s.file(f, "content of " + f, file_at(1000 + static_cast<int64_t>(i)));
                answers += 2; // the header's and the data's
            }
        }
        ASSERT_TRUE(s.wait_for_reasons(answers)) << r.what;
        if (r.cancel) {
            s.deliver(ft_impl::make_ack_abort(s.id, ft_impl::reason_user_aborted, nullptr));
            EXPECT_TRUE(eventually([&] { return run_text(s.t.c->client, "status") == "done"; }))
                << r.what;
        } else {
            EXPECT_TRUE(s.end()) << r.what;
        }
        EXPECT_EQ(recorded_times(dest.path("tree")), r.tree) << r.what;
        EXPECT_EQ(recorded_times(dest.path("tree/sub")), r.sub) << r.what;
        // Each recorded file is there, with the time its record holds.
        for (const auto& [folder_path, recorded] :
             {std::pair{dest.path("tree"), r.tree}, std::pair{dest.path("tree/sub"), r.sub}})
            for (const auto& [name, mtime] : recorded)
                EXPECT_EQ(mtime_text(folder_path + "/" + name), std::to_string(mtime) + "\n")
                    << r.what << ": " << name;
        EXPECT_EQ(std::filesystem::exists(dest.path("tree/c")), r.tree.count("c") == 1) << r.what;
    }
}

// The host's controls of a transfer, on one side's "run.id_N" node.
zarnjson::element option(side& s, const std::string& name, const std::string& value) {
    const auto nodes = run_nodes(s);
    zarnjson::element out;
    std::string error;
    EXPECT_FALSE(nodes.empty());
    EXPECT_TRUE(s.host->tree().call_state_callback(name, json(value), out, error,
                                                   nodes.empty() ? "none" : nodes.back()))
        << name << ": " << error;
    return out;
}

std::size_t data_packets(const side& s) {
    return packets_sent(s, ft_impl::packet_data);
}

TEST(FtOptions, PauseAndLimitFromEitherHostAreMirroredOnThePeer) {
    tarq_test::temp_tree src, dest;
    const std::string content = random_bytes(40 << 20, 5);
    put(src, "big", content);
    engine_pair t(dest.root());
    t.send({src.path("big")});
    ASSERT_TRUE(eventually([&] { return run_text(t.c->op, "progress.done") != "<none>"; }));
    ASSERT_TRUE(eventually([&] { return run_text(t.c->client, "options") != "<none>"; }));

    // Slowed down first, so that it is still running when paused.
    option(t.c->op, "limit_bps", "1000");
    EXPECT_TRUE(eventually([&] {
        return run_text(t.c->client, "options") == R"({"cancel":0,"limit_bps":1000,"pause":0})";
    }));
    option(t.c->op, "pause", "1");
    EXPECT_EQ(run_text(t.c->op, "options"), R"({"cancel":0,"limit_bps":1000,"pause":1})");
    EXPECT_TRUE(eventually([&] {
        return run_text(t.c->client, "options") == R"({"cancel":0,"limit_bps":1000,"pause":1})";
    }));
    // The option ran on the sender's executor: no pump step sends after it.
    const std::size_t paused_at = data_packets(t.c->op);
    option(t.c->op, "pause", "1"); // no change, no packets
    const zarnjson::element rates = option(t.c->op, "bps", "null");
    int64_t bps = -1, bpsz = -1;
    EXPECT_TRUE(rates.find("bps") && rates.find("bps")->get_number(bps) && bps >= 0);
    EXPECT_TRUE(rates.find("bpsz") && rates.find("bpsz")->get_number(bpsz) && bpsz >= bps);
    EXPECT_EQ(data_packets(t.c->op), paused_at);
    EXPECT_NE(run_text(t.c->client, "progress.done"), std::to_string(content.size()));

    // A peer's limit beyond any rate is held to the largest one before the
    // sender's flow control multiplies it (UBSan watches that build).
    const std::string key = run_text(t.c->op, "ID");
    t.c->op.host->deliver(ft_impl::make_option_limit(key.substr(key.find('_') + 1), INT64_MAX));
    EXPECT_TRUE(eventually([&] {
        return run_text(t.c->op, "options") ==
               R"({"cancel":0,"limit_bps":1099511627776,"pause":1})";
    }));
    // The receiver lifts the limit and resumes; the sender follows.
    option(t.c->client, "limit_bps", "0");
    option(t.c->client, "pause", "0");
    EXPECT_TRUE(eventually(
        [&] { return run_text(t.c->op, "options") == R"({"cancel":0,"limit_bps":0,"pause":0})"; }));
    ASSERT_TRUE(t.wait_done());
    EXPECT_TRUE(tarq_test::slurp(dest.path("big")) == content);
    EXPECT_GT(data_packets(t.c->op), paused_at);
}

} // namespace
} // namespace ft_engine_test
