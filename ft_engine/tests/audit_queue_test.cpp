// The transfer's audit queue: records reach the audit in the order they were
// queued, written off the queuing thread; flush() returns only once all of
// them are written, also while the pool's writer is in the middle of a write;
// a failing record costs only itself; records queued by a transfer that goes
// without a flush still arrive.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base/exception.h"
#include "foundation/testing/eventually.h"
#include "ft_engine/status/audit_queue.h"

namespace {

using ft_impl::audit_pairs;

audit_pairs record_of(int n, const std::string& state = "finish") {
    return {{"state", state}, {"source", std::to_string(n)}};
}

// Keeps what it is handed; can hold the first record until released, and
// refuses records whose state is "refused" as a failing host sink would.
class recording_audit final : public ft_impl::engine_audit {
  public:
    explicit recording_audit(bool hold_first) : holding_(hold_first) {}

    void record(int32_t level, const audit_pairs& pairs) override {
        std::unique_lock<std::mutex> l(lock_);
        if (holding_) {
            inside_ = true;
            changed_.notify_all();
            changed_.wait(l, [&] { return !holding_; });
        }
        threads_.push_back(std::this_thread::get_id());
        if (pairs[0].second == "refused") throw tarq::exception("sink refused the record");
        sources_.push_back(std::to_string(level) + ":" + pairs[1].second);
    }

    // Once the held record is being written.
    void wait_inside() {
        std::unique_lock<std::mutex> l(lock_);
        changed_.wait(l, [&] { return inside_; });
    }
    void release() {
        std::lock_guard<std::mutex> g(lock_);
        holding_ = false;
        changed_.notify_all();
    }
    std::vector<std::string> sources() const {
        std::lock_guard<std::mutex> g(lock_);
        return sources_;
    }
    std::vector<std::thread::id> threads() const {
        std::lock_guard<std::mutex> g(lock_);
        return threads_;
    }

  private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    bool holding_, inside_ = false;
    std::vector<std::string> sources_;
    std::vector<std::thread::id> threads_;
};

std::vector<std::string> expected(int first, int last) {
    std::vector<std::string> out;
    for (int n = first; n <= last; ++n)
        out.push_back("2:" + std::to_string(n));
    return out;
}

TEST(FtAuditQueue, FlushDuringAWriteUnderWayReturnsWithEveryRecordInOrder) {
    auto sink = tarq::make_refc<recording_audit>(true);
    auto queue = tarq::make_refc<ft_impl::audit_queue>(sink, "TRANS.test.");
    queue->add(2, record_of(0));
    // The pool's writer now holds record 0; the rest queue behind it.
    sink->wait_inside();
    for (int n = 1; n < 200; ++n)
        queue->add(2, record_of(n));
    std::thread flusher([&] { queue->flush(); });
    sink->release();
    flusher.join();
    EXPECT_EQ(sink->sources(), expected(0, 199));
    // Record 0 was written by the pool, not by the thread that queued it.
    EXPECT_NE(sink->threads().front(), std::this_thread::get_id());
}

TEST(FtAuditQueue, ARefusedRecordCostsOnlyItself) {
    auto sink = tarq::make_refc<recording_audit>(false);
    auto queue = tarq::make_refc<ft_impl::audit_queue>(sink, "TRANS.test.");
    for (int n = 0; n < 5; ++n)
        queue->add(2, record_of(n, n == 2 ? "refused" : "finish"));
    queue->flush();
    EXPECT_EQ(sink->sources(), (std::vector<std::string>{"2:0", "2:1", "2:3", "2:4"}));
}

TEST(FtAuditQueue, RecordsOfAQueueDroppedWithoutFlushStillArriveInOrder) {
    auto sink = tarq::make_refc<recording_audit>(true);
    {
        auto queue = tarq::make_refc<ft_impl::audit_queue>(sink, "TRANS.test.");
        queue->add(2, record_of(0));
        sink->wait_inside();
        for (int n = 1; n < 50; ++n)
            queue->add(2, record_of(n));
    } // the transfer's reference goes while the writer still holds record 0
    sink->release();
    EXPECT_TRUE(
        tarq_test::eventually([&] { return sink->sources().size() == 50; }, tarq_test::hang_wait));
    EXPECT_EQ(sink->sources(), expected(0, 49));
}

} // namespace
