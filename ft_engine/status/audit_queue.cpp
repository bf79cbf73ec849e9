#include "ft_engine/status/audit_queue.h"

#include <utility>

#include "foundation/base/clock.h"
#include "foundation/base/exception.h"
#include "foundation/log/log.h"
#include "foundation/task/task.h"
#include "foundation/task/timed_task.h"
#include "ft_engine/transfer/ordered_executor.h"

namespace ft_impl {

namespace {

constexpr tarq::log_ctx ft_log("ft");
// Records come a few per file: the writer starts this long after the first
// one that finds it idle and takes all that came meanwhile in one go.
constexpr int64_t writer_delay_ms = 10;

const std::string& state_of(const audit_pairs& pairs) {
    static const std::string none;
    for (const auto& [key, value] : pairs)
        if (key == "state") return value;
    return none;
}

} // namespace

audit_queue::audit_queue(tarq::refc_obj<engine_audit> audit, std::string log_prefix)
    : audit_(std::move(audit)), log_prefix_(std::move(log_prefix)) {}

void audit_queue::add(int32_t level, audit_pairs pairs) {
    {
        std::lock_guard<std::mutex> g(lock_);
        queue_.push_back({level, std::move(pairs)});
        // A writer under way or a task waiting takes this record too.
        if (writing_ || posted_) return;
        posted_ = true;
    }
    try {
        tarq::fut<int> due;
        tarq::timer_future(due, tarq::relative_time() + writer_delay_ms, nullptr);
        tarq::start_xtask(
            ft::engine_pool(), due,
            [self = tarq::refc_obj<audit_queue>(this)](tarq::fut<int>) { self->write_posted(); });
    } catch (const tarq::exception& e) {
        // Written here then, in order.
        TARQ_LOG(ft_log, "%1%audit writer not started: %2%", log_prefix_, e.what());
        std::unique_lock<std::mutex> l(lock_);
        posted_ = false;
        written_.wait(l, [&] { return !writing_; });
        write_all(l);
    }
}

void audit_queue::flush() {
    std::unique_lock<std::mutex> l(lock_);
    written_.wait(l, [&] { return !writing_; });
    write_all(l);
}

void audit_queue::write_posted() {
    std::unique_lock<std::mutex> l(lock_);
    posted_ = false;
    // A flush under way writes what this task was posted for.
    if (writing_) return;
    write_all(l);
}

void audit_queue::write_all(std::unique_lock<std::mutex>& l) {
    while (!queue_.empty()) {
        std::deque<entry> batch;
        batch.swap(queue_);
        writing_ = true;
        l.unlock();
        for (const entry& e : batch)
            try {
                audit_->record(e.level, e.pairs);
            } catch (const std::exception& failure) {
                TARQ_LOG(ft_log, "%1%status event %2% failed: %3%", log_prefix_, state_of(e.pairs),
                         failure.what());
            }
        l.lock();
        writing_ = false;
    }
    written_.notify_all();
}

} // namespace ft_impl
