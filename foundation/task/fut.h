// tarq::fut<T>: a counted handle to a result that becomes final once, as a
// value (done) or a failure (failed). Continuations run in the completing
// thread, outside the future's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <set>
#include <utility>

#include "foundation/base/exception.h"
#include "foundation/base/mutex.h"
#include "foundation/task/executor.h"

namespace tarq {

class ptask_void;

inline constexpr uint32_t fut_pending = 1;
inline constexpr uint32_t fut_failed = 2;
inline constexpr uint32_t fut_done = 3;

// A registered continuation. A key is registered at most once; callbacks run
// in key order, not in registration order.
struct waiter_key {
    void* target;
    void (*on_value)(void* target);
    void (*on_failed)(void* target, const char* text);
};

// Lexicographic over the three words, compared as unsigned numbers.
struct waiter_key_less {
    bool operator()(const waiter_key& a, const waiter_key& b) const;
};

using waiter_set = std::set<waiter_key, waiter_key_less>;

namespace detail {

class fut_state {
  public:
    fut_state() = default;
    // Pending: the continuations are dropped uncalled; failed: the failure goes.
    virtual ~fut_state();
    fut_state(const fut_state&) = delete;
    fut_state& operator=(const fut_state&) = delete;

    void add_ref() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
    void drop_ref() noexcept {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

    rec_mutex mutex;
    uint32_t status = fut_pending;
    waiter_set* waiters = nullptr; // pending only; created on the first registration
    exception* failure = nullptr;  // failed only

  private:
    std::atomic<uint32_t> refs_{1};
};

template <class T> class fut_value_state final : public fut_state {
  public:
    fut_value_state() {}
    ~fut_value_state() override {
        if (status == fut_done) value.~T();
    }
    union {
        T value; // constructed when the status becomes done
    };
};

// Calls every key's callback in set order, then frees the set. A callback
// that throws is logged and the delivery goes on.
void deliver_value(waiter_set* waiters) noexcept;
void deliver_failure(waiter_set* waiters, const char* text) noexcept;

} // namespace detail

// The part of a future that does not depend on the value type.
class fut_base {
  public:
    fut_base(const fut_base& o) noexcept : s_(o.s_) {
        if (s_) s_->add_ref();
    }
    fut_base(fut_base&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    fut_base& operator=(const fut_base& o) noexcept {
        if (o.s_) o.s_->add_ref();
        reset(std::exchange(s_, o.s_));
        return *this;
    }
    fut_base& operator=(fut_base&& o) noexcept {
        if (this != &o) reset(std::exchange(s_, std::exchange(o.s_, nullptr)));
        return *this;
    }
    ~fut_base() { reset(s_); }

    uint32_t status() const;
    // The stored failure when failed, else null; it never changes afterwards.
    const exception* get_exception() const;
    // Fails a pending future with a copy of e; false (and no change) when final.
    bool set_exception(const exception& e);
    // Posts unit to executor once the future is final (at once when it is).
    void on_ready(const executor_pair& executor, const exec_fn& unit);

    // Task registration: a pending future takes the task's key (once) and
    // raises its start count; a failed one sets argument_failed.
    void add_waiter(ptask_void& task, bool& argument_failed);
    // True when the task's key was still registered and is now removed.
    bool remove_waiter(ptask_void& task);

    friend bool operator==(const fut_base& a, const fut_base& b) { return a.s_ == b.s_; }

  protected:
    explicit fut_base(detail::fut_state* s) noexcept : s_(s) {}

    detail::fut_state& state() const; // an empty (moved-from) handle raises the null reference
    // Blocks until final; a timeout throws "/timeout" or, asked to, fails the
    // future with it.
    void wait_final(int64_t timeout_ms, bool fail_on_timeout);
    // For a final-but-not-done or pending state, under its lock: throws the
    // stored failure or "fut not set".
    [[noreturn]] void raise_not_done() const;
    [[noreturn]] static void raise_already_set();

    // Stores the value through construct() and runs the continuations; false
    // when the future was final already.
    template <class F> bool complete(F&& construct) {
        waiter_set* waiters;
        {
            lock_guard g(s_->mutex);
            if (s_->status != fut_pending) return false;
            construct();
            waiters = std::exchange(s_->waiters, nullptr);
            s_->status = fut_done;
        }
        detail::deliver_value(waiters);
        return true;
    }

  private:
    static void reset(detail::fut_state* s) noexcept {
        if (s) s->drop_ref();
    }

    detail::fut_state* s_;
};

template <class T> class [[nodiscard]] fut : public fut_base {
  public:
    // A new pending future.
    fut() : fut_base(new detail::fut_value_state<T>) {}

    // Done: the value; failed: throws a copy of the failure; pending: "fut not set".
    T& get() const {
        auto& s = value_state();
        lock_guard g(s.mutex);
        if (s.status == fut_done) return s.value;
        raise_not_done();
    }

    // Completes a pending future; on a final one does nothing, or throws
    // "fut already set" when asked to.
    void set_value(T value, bool throw_if_not_pending = false) {
        auto& s = value_state();
        if (!complete([&] { new (&s.value) T(std::move(value)); }) && throw_if_not_pending)
            raise_already_set();
    }

    // Waits at most timeout_ms (negative: no limit) and returns the value.
    T& wait(int64_t timeout_ms, bool fail_on_timeout) {
        wait_final(timeout_ms, fail_on_timeout);
        return get();
    }

  private:
    detail::fut_value_state<T>& value_state() const {
        return static_cast<detail::fut_value_state<T>&>(state());
    }
};

// fut::wait returning a copy: the form callers that block use.
template <class T> T wait_for_fut(fut<T>& f, int64_t timeout_ms, bool fail_on_timeout) {
    return f.wait(timeout_ms, fail_on_timeout);
}

} // namespace tarq
