#include "foundation/task/fut.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <tuple>

#include "foundation/base/semaphore.h"
#include "foundation/log/log.h"
#include "foundation/task/task.h"

namespace tarq {

namespace {

constexpr log_ctx fut_log("tarq::fut");

template <class F> void call_logged(F&& callback) noexcept {
    try {
        callback();
    } catch (const std::exception& e) {
        try {
            TARQ_LOG(fut_log, "continuation failed: %1%", e.what());
        } catch (...) {
            // The log failed itself; there is nothing left to tell.
        }
    } catch (...) {
        try {
            TARQ_LOG(fut_log, "continuation failed");
        } catch (...) {
            // The log failed itself; there is nothing left to tell.
        }
    }
}

waiter_key task_key(ptask_void& task) {
    return {&task, ptask_void::on_arg_value, ptask_void::on_arg_failed};
}

// The waiter of a blocking wait. It is counted: the waiting thread holds one
// reference and the registered continuation another, so whichever of the two
// comes last frees it, and a completion that posts after the wait gave up
// never touches freed memory.
struct fut_waiter {
    std::atomic<uint32_t> refs{2};
    semaphore wake{std::numeric_limits<int32_t>::max(), 0};

    void drop() noexcept {
        if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }
    static void posted(void* self) {
        auto* w = static_cast<fut_waiter*>(self);
        struct dropper {
            fut_waiter* w;
            ~dropper() { w->drop(); }
        } d{w};
        w->wake.post();
    }
    static void posted_failed(void* self, const char*) { posted(self); }

    waiter_key key() { return {this, posted, posted_failed}; }
};

// The record of on_ready: posts the unit wherever the future ends.
struct ready_record {
    executor_pair executor;
    exec_fn unit;

    static void fire(void* self) {
        std::unique_ptr<ready_record> r(static_cast<ready_record*>(self));
        try {
            post(r->executor, r->unit);
        } catch (...) {
            r->unit.drop(); // the executor did not take it
            throw;
        }
    }
    static void fire_failed(void* self, const char*) { fire(self); }
};

} // namespace

bool waiter_key_less::operator()(const waiter_key& a, const waiter_key& b) const {
    auto words = [](const waiter_key& k) {
        return std::tuple(reinterpret_cast<uintptr_t>(k.target),
                          reinterpret_cast<uintptr_t>(k.on_value),
                          reinterpret_cast<uintptr_t>(k.on_failed));
    };
    return words(a) < words(b);
}

namespace detail {

fut_state::~fut_state() {
    delete waiters;
    delete failure;
}

void deliver_value(waiter_set* waiters) noexcept {
    if (!waiters) return;
    for (const waiter_key& k : *waiters)
        call_logged([&] { k.on_value(k.target); });
    delete waiters;
}

void deliver_failure(waiter_set* waiters, const char* text) noexcept {
    if (!waiters) return;
    for (const waiter_key& k : *waiters)
        call_logged([&] { k.on_failed(k.target, text); });
    delete waiters;
}

} // namespace detail

detail::fut_state& fut_base::state() const {
    if (!s_) raise_null_reference();
    return *s_;
}

uint32_t fut_base::status() const {
    auto& s = state();
    lock_guard g(s.mutex);
    return s.status;
}

const exception* fut_base::get_exception() const {
    auto& s = state();
    lock_guard g(s.mutex);
    return s.status == fut_failed ? s.failure : nullptr;
}

bool fut_base::set_exception(const exception& e) {
    auto& s = state();
    waiter_set* waiters;
    {
        lock_guard g(s.mutex);
        if (s.status != fut_pending) return false;
        s.failure = new exception(e);
        waiters = std::exchange(s.waiters, nullptr);
        s.status = fut_failed;
    }
    detail::deliver_failure(waiters, s.failure->what());
    return true;
}

void fut_base::on_ready(const executor_pair& executor, const exec_fn& unit) {
    auto& s = state();
    {
        lock_guard g(s.mutex);
        if (s.status == fut_pending) {
            auto record = std::make_unique<ready_record>(ready_record{executor, unit});
            if (!s.waiters) s.waiters = new waiter_set;
            s.waiters->insert({record.get(), ready_record::fire, ready_record::fire_failed});
            record.release();
            return;
        }
    }
    post(executor, unit);
}

void fut_base::add_waiter(ptask_void& task, bool& argument_failed) {
    auto& s = state();
    lock_guard g(s.mutex);
    if (s.status == fut_failed) argument_failed = true;
    if (s.status != fut_pending) return;
    if (!s.waiters) s.waiters = new waiter_set;
    // Raised under the lock, so the key's callback cannot drop the count first.
    if (s.waiters->insert(task_key(task)).second) task.raise_start_count();
}

bool fut_base::remove_waiter(ptask_void& task) {
    auto& s = state();
    lock_guard g(s.mutex);
    return s.status == fut_pending && s.waiters && s.waiters->erase(task_key(task)) == 1;
}

void fut_base::wait_final(int64_t timeout_ms, bool fail_on_timeout) {
    auto& s = state();
    fut_waiter* w;
    {
        lock_guard g(s.mutex);
        if (s.status != fut_pending) return;
        if (!s.waiters) s.waiters = new waiter_set;
        w = new fut_waiter;
        try {
            s.waiters->insert(w->key());
        } catch (...) {
            delete w;
            throw;
        }
    }
    struct own_ref {
        fut_waiter* w;
        ~own_ref() { w->drop(); }
    } mine{w};

    if (timeout_ms < 0) return w->wake.wait();
    if (w->wake.wait_for(timeout_ms)) return;
    if (fail_on_timeout) {
        // Every other waiter sees this failure; a completion that won the race stands.
        set_exception(exception("/timeout"));
        return;
    }
    lock_guard g(s.mutex);
    if (s.status != fut_pending)
        return; // completed meanwhile: its delivery drops the other reference
    s.waiters->erase(w->key());
    w->drop(); // the continuation's reference, now that it can no longer fire
    throw exception("/timeout");
}

void fut_base::raise_not_done() const {
    if (s_->status == fut_failed) throw exception(*s_->failure);
    throw exception("fut not set");
}

void fut_base::raise_already_set() {
    throw exception("fut already set");
}

} // namespace tarq
