// A long session in the stand-in host keeps its memory bounded: with the
// options of a long run it keeps no recording buffer and only the newest
// audit records, and its delivery queue holds its socket reader above a set
// amount. Counted in buffers and bytes, not in time.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "foundation/abi/notice_map.h"
#include "foundation/io/netbuf.h"
#include "host/bounded_tail.h"
#include "host/delivery_queue.h"
#include "host/host_session.h"

namespace {

// A plug-in session that does nothing: the host's stores are what is under test.
class idle_plugin final : public plugin_abi::session_plugin_ifc {
  public:
    void add_ref() override { refs_.fetch_add(1); }
    void release() override {
        if (refs_.fetch_sub(1) == 1) delete this;
    }
    int32_t version() override { return 2; }
    void drop_host_session() override {}
    int32_t local_version() override { return 10; }
    int32_t set_remote_version(int32_t) override { return 0; }
    plugin_abi::socket_sink* create_socket(plugin_abi::host_socket_ifc*) override {
        return nullptr;
    }
    void destroy() override {}

  private:
    std::atomic<int> refs_{0};
};

plugin_abi::session_plugin_ifc* make_idle(plugin_abi::host_session_ifc*) {
    return new idle_plugin;
}

TEST(BoundedTail, KeepsTheNewestAndSpillsTheRestInOrder) {
    const struct {
        std::size_t limit;
        std::vector<int> kept, spilled;
    } cases[] = {
        {0, {}, {1, 2, 3, 4, 5}},
        {2, {4, 5}, {1, 2, 3}},
        {5, {1, 2, 3, 4, 5}, {}},
        {host::bounded_tail<int>::unbounded, {1, 2, 3, 4, 5}, {}},
    };
    for (const auto& c : cases) {
        std::vector<int> spilled;
        host::bounded_tail<int> tail(c.limit, [&](const int& v) { spilled.push_back(v); });
        for (int v = 1; v <= 5; ++v)
            tail.push(v);
        EXPECT_EQ(tail.entries(), c.kept) << c.limit;
        EXPECT_EQ(spilled, c.spilled) << c.limit;
        EXPECT_EQ(tail.count(), 5u) << c.limit;
        EXPECT_EQ(tail.take(), c.kept) << c.limit;
        EXPECT_TRUE(tail.entries().empty()) << c.limit;
    }
}

TEST(LongRun, KeepsNoRecordingAndTheNewestAuditRecordsAndNotices) {
    constexpr int buffers = 5000;
    constexpr std::size_t kept = 100;
    const std::string record_path = "/tmp/long_run_test_" + std::to_string(getpid()) + ".rec";
    std::size_t spilled = 0;
    host::session_options o;
    o.keep_outbox = false;
    o.keep_recordings = false;
    o.record_file = record_path;
    o.kept_audit_records = kept;
    o.kept_notices = kept;
    o.audit_spill = [&](const host::audit_sink::record_t&) { ++spilled; };
    std::string expected_file;
    {
        auto s = host::host_session::create(make_idle, o);
        ASSERT_TRUE(s);
        plugin_abi::host_session_ifc* ifc = s.get();
        const std::string rec = "rec.data", category = "desktop";
        auto* audit = ifc->audit();
        ASSERT_NE(audit, nullptr);
        for (int i = 0; i < buffers; ++i) {
            const std::string bytes = "frame " + std::to_string(i);
            netbuf data = netbuf::from_string(bytes);
            ifc->hand_data(tarq_abi::string_ops(), &rec, data.handle());
            expected_file += std::string{static_cast<char>(bytes.size()), 0, 0, 0} + bytes;
            audit->record(3, tarq_abi::string_ops(), &category, tarq_abi::string_ops(), &bytes,
                          nullptr, nullptr, nullptr, nullptr);
            const plugin_abi::notice_map notice{{"text", bytes}};
            ifc->notice(plugin_abi::notice_map_ops(), &notice);
        }
        audit->release();
        EXPECT_EQ(s->recorded_buffers(), static_cast<std::size_t>(buffers));
        EXPECT_TRUE(s->recordings().empty());
        const auto records = s->audit_records()->records();
        ASSERT_EQ(records.size(), kept);
        EXPECT_EQ(records.back().text, "frame " + std::to_string(buffers - 1));
        EXPECT_EQ(s->audit_records()->count(), static_cast<std::size_t>(buffers));
        EXPECT_EQ(spilled, buffers - kept);
        const auto notices = s->notices();
        ASSERT_EQ(notices.size(), kept);
        EXPECT_EQ(notices.back().at("text"), "frame " + std::to_string(buffers - 1));
        s->shut_down();
    }
    // What was not kept went to the recording file, each buffer after its length.
    std::ifstream in(record_path, std::ios::binary);
    const std::string written{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(written, expected_file);
    unlink(record_path.c_str());
}

// The handler stands still on the first buffer; a pusher that holds above
// the bound may run ahead of the delivered buffers by the bound only.
TEST(DeliveryQueue, AHeldPushWaitsWhileTheQueueHoldsMoreThanTheBound) {
    constexpr std::size_t piece = 1000, bound = 10 * piece;
    constexpr int pieces = 200;
    std::atomic<int> pushed{0}, delivered{0}, most_ahead{0};
    std::atomic<bool> release{false};
    {
        host::delivery_queue q([&](host::delivery, netbuf&&) {
            while (!release.load())
                std::this_thread::yield();
            const int ahead = pushed.load() - delivered.fetch_add(1);
            most_ahead.store(std::max(most_ahead.load(), ahead));
        });
        std::thread pusher([&] {
            for (int i = 0; i < pieces; ++i) {
                q.push(host::delivery::socket_data, netbuf::from_string(std::string(piece, 'x')),
                       bound);
                pushed.fetch_add(1);
            }
        });
        while (q.held_bytes() <= bound)
            std::this_thread::yield();
        // The pusher is held now: the queue took one piece beyond the bound.
        EXPECT_LE(pushed.load(), static_cast<int>(bound / piece) + 1);
        release = true;
        pusher.join();
        q.drain();
    }
    EXPECT_EQ(delivered.load(), pieces);
    EXPECT_LE(most_ahead.load(), static_cast<int>(bound / piece) + 1);
}

} // namespace
