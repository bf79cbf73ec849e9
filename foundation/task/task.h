// Tasks: work bound to an executor whose arguments may be futures. A task is
// posted once, when its last pending argument is final, and completes its own
// future with the result or the failure. Build and start one with
// start_mtask (member call), start_task (function call), start_xtask
// (continuation) or start_catch (failure to value); post_mtask and post_task
// start a call whose result nobody reads, and log its failure.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "foundation/base/refcount.h"
#include "foundation/base/svar2.h"
#include "foundation/log/log.h"
#include "foundation/task/executor.h"
#include "foundation/task/fut.h"

namespace tarq {

struct log_ctx;

// The start count is 1 plus one per registered argument key; the release that
// takes it to 0 posts the task.
class ptask_void {
  public:
    explicit ptask_void(const executor_pair& executor) : executor_(executor) {}
    virtual void abandon_waits() = 0; // removes this task from its pending argument futures
    virtual void run() = 0;           // computes and completes; runs on the executor
    virtual ~ptask_void() = default;
    ptask_void(const ptask_void&) = delete;
    ptask_void& operator=(const ptask_void&) = delete;

    void raise_start_count() noexcept { start_count_.fetch_add(1, std::memory_order_relaxed); }
    // At zero posts {run_entry, dispose, this}; a failed post deletes the task
    // and propagates.
    void drop_start_count();

    static void on_arg_value(void* task);
    static void on_arg_failed(void* task, const char* text);
    static void run_entry(void* task);
    static void dispose(void* task);

  protected:
    // Registers the task with each argument that is a future, in order. When
    // a registration throws, the keys already given are taken back and the
    // task is deleted once no callback can reach it; the exception propagates.
    template <class... F> void register_waits(F&... args);
    // Removes the key from a pending future and releases its unit.
    void abandon_wait(fut_base& f) {
        if (f.remove_waiter(*this)) drop_start_count();
    }

  private:
    executor_pair executor_;
    std::atomic<uint32_t> start_count_{1};
    bool abandoned_ = false; // its build failed: delete instead of posting at zero
};

// While a task is being built: abandons its waits when an argument failed.
class ptask_guard {
  public:
    explicit ptask_guard(ptask_void* t) : task(t) {}
    ~ptask_guard() {
        if (argument_failed) try {
                task->abandon_waits();
            } catch (...) {
                tarq::log_dropped("task", "the task is given up either way");
            }
    }
    ptask_guard(const ptask_guard&) = delete;
    ptask_guard& operator=(const ptask_guard&) = delete;

    ptask_void* task;
    bool argument_failed = false;
};

template <class... F> void ptask_void::register_waits(F&... args) {
    ptask_guard guard(this);
    try {
        (
            [&](auto& a) {
                if constexpr (std::is_base_of_v<fut_base, std::decay_t<decltype(a)>>)
                    a.add_waiter(*this, guard.argument_failed);
            }(args),
            ...);
    } catch (...) {
        guard.argument_failed = false;
        abandoned_ = true;
        try {
            abandon_waits();
        } catch (...) {
            tarq::log_dropped("task", "the task is given up either way");
        }
        drop_start_count();
        throw;
    }
}

template <class T> class ptask : public ptask_void {
  public:
    explicit ptask(const executor_pair& executor) : ptask_void(executor) {}
    // A task given up without running (a dropped unit, a failed post) fails
    // its future instead of leaving it pending forever.
    ~ptask() override {
        try {
            own_.set_exception(exception());
        } catch (...) {
            tarq::log_dropped("task", "a task given up fails its future at most once");
        }
    }

    fut<T> start() {
        fut<T> f(own_);
        drop_start_count();
        return f;
    }

  protected:
    fut<T> own_;
};

// If arg has failed, fails own with a copy of its failure and returns true.
bool task_arg_failed(const fut_base& arg, fut_base& own);

// The value type of a call's future: int (the value 1) for calls without result.
template <class R> using task_value_t = std::conditional_t<std::is_void_v<R>, int, R>;

namespace detail {

template <class A> struct is_fut : std::false_type {};
template <class V> struct is_fut<fut<V>> : std::true_type {};

template <class A> struct arg_value { using type = A; };
template <class V> struct arg_value<fut<V>> { using type = V; };
// What a stored argument passes to the call: a future passes its value.
template <class A> using arg_value_t = typename arg_value<A>::type;

template <class A> decltype(auto) task_arg(A& a) {
    if constexpr (is_fut<A>::value)
        return a.get(); // a key removed by abandon_waits leaves it pending: "fut not set"
    else
        return (a);
}

template <class Tuple, class F> void for_each_fut(Tuple& t, F&& f) {
    std::apply(
        [&](auto&... a) {
            (
                [&](auto& x) {
                    if constexpr (is_fut<std::decay_t<decltype(x)>>::value) f(x);
                }(a),
                ...);
        },
        t);
}

// The common part of the call tasks: stored arguments, registration and the
// run steps around the call itself.
template <class R, class... A> class call_task : public ptask<task_value_t<R>> {
  public:
    template <class... U>
    explicit call_task(const executor_pair& executor, U&&... args)
        : ptask<task_value_t<R>>(executor), args_(std::forward<U>(args)...) {}

    void register_args() {
        std::apply([this](auto&... a) { this->register_waits(a...); }, args_);
    }

  protected:
    void abandon_waits() override {
        for_each_fut(args_, [this](fut_base& f) { this->abandon_wait(f); });
    }

    // call(stored args...) makes the call; the first failed argument in
    // argument order decides instead, and the function is not called.
    template <class Call> void run_call(Call&& call) {
        fut<task_value_t<R>>& own = this->own_;
        try {
            bool failed = false;
            for_each_fut(args_, [&](fut_base& f) { failed = failed || task_arg_failed(f, own); });
            if (failed) return;
            if constexpr (std::is_void_v<R>) {
                std::apply(call, args_);
                own.set_value(1);
            } else {
                own.set_value(std::apply(call, args_));
            }
        } catch (const exception& e) {
            own.set_exception(e);
        } catch (...) {
            own.set_exception(exception());
        }
    }

  private:
    std::tuple<A...> args_;
};

} // namespace detail

// Calls (target->*fn)(args...) on the executor; holds the target until then.
template <class R, class Obj, class MemFn, class... A>
class pcallmtask final : public detail::call_task<R, A...> {
  public:
    template <class... U>
    pcallmtask(const executor_pair& executor, refc_obj<Obj> target, MemFn fn, U&&... args)
        : detail::call_task<R, A...>(executor, std::forward<U>(args)...),
          target_(std::move(target)), fn_(fn) {}

  private:
    void run() override {
        this->run_call([this](auto&... a) -> R {
            Obj* obj = target_.get(); // empty: ":Error in 'get'"
            return std::invoke(fn_, obj, detail::task_arg(a)...);
        });
    }

    refc_obj<Obj> target_;
    MemFn fn_;
};

template <class R, class Obj, class MemFn> using pcallmtask0 = pcallmtask<R, Obj, MemFn>;
template <class R, class Obj, class MemFn, class A1>
using pcallmtask1 = pcallmtask<R, Obj, MemFn, A1>;
template <class R, class Obj, class MemFn, class A1, class A2>
using pcallmtask2 = pcallmtask<R, Obj, MemFn, A1, A2>;
template <class R, class Obj, class MemFn, class A1, class A2, class A3>
using pcallmtask3 = pcallmtask<R, Obj, MemFn, A1, A2, A3>;
template <class R, class Obj, class MemFn, class A1, class A2, class A3, class A4>
using pcallmtask4 = pcallmtask<R, Obj, MemFn, A1, A2, A3, A4>;

// Calls fn(args...) on the executor.
template <class R, class Fn, class... A> class pcalltask final : public detail::call_task<R, A...> {
  public:
    template <class... U>
    pcalltask(const executor_pair& executor, Fn fn, U&&... args)
        : detail::call_task<R, A...>(executor, std::forward<U>(args)...), fn_(std::move(fn)) {}

  private:
    void run() override {
        this->run_call(
            [this](auto&... a) -> R { return std::invoke(fn_, detail::task_arg(a)...); });
    }

    Fn fn_;
};

template <class R, class Fn> using pcalltask0 = pcalltask<R, Fn>;
template <class R, class Fn, class A1> using pcalltask1 = pcalltask<R, Fn, A1>;
template <class R, class Fn, class A1, class A2> using pcalltask2 = pcalltask<R, Fn, A1, A2>;
template <class R, class Fn, class A1, class A2, class A3>
using pcalltask3 = pcalltask<R, Fn, A1, A2, A3>;
template <class R, class Fn, class A1, class A2, class A3, class A4>
using pcalltask4 = pcalltask<R, Fn, A1, A2, A3, A4>;
template <class R, class Fn, class A1, class A2, class A3, class A4, class A5>
using pcalltask5 = pcalltask<R, Fn, A1, A2, A3, A4, A5>;

// Calls callback(source) on the executor once the source is final; the
// callback inspects it for value or failure.
template <class T, class F> class pxtask1 final : public ptask_void {
  public:
    pxtask1(const executor_pair& executor, fut<T> source, F callback)
        : ptask_void(executor), source_(std::move(source)), callback_(std::move(callback)) {}

    void start() {
        register_waits(source_);
        drop_start_count();
    }

  private:
    void abandon_waits() override { abandon_wait(source_); }
    void run() override { callback_(fut<T>(source_)); }

    fut<T> source_;
    F callback_;
};

// Turns the source's outcome into a value, so its future never fails:
// index 1 with the value, or index 2 with the failure.
template <class T> class pcatchtask final : public ptask<svar2<T, exception>> {
  public:
    pcatchtask(const executor_pair& executor, fut<T> source)
        : ptask<svar2<T, exception>>(executor), source_(std::move(source)) {}

    fut<svar2<T, exception>> start_catch() {
        this->register_waits(source_);
        return this->start();
    }

  private:
    void abandon_waits() override { this->abandon_wait(source_); }
    void run() override {
        svar2<T, exception> result;
        try {
            if (const exception* e = source_.get_exception())
                result.set_second(*e);
            else
                result.set_first(source_.get());
        } catch (...) {
            result.set_second(exception());
        }
        this->own_.set_value(std::move(result));
    }

    fut<T> source_;
};

// ---- building and starting ---------------------------------------------------

template <class Obj, class MemFn, class... A>
[[nodiscard]] auto start_mtask(const executor_pair& executor, refc_obj<Obj> target, MemFn fn,
                               A&&... args) {
    using R = std::invoke_result_t<MemFn, Obj*, detail::arg_value_t<std::decay_t<A>>&...>;
    auto* task = new pcallmtask<R, Obj, MemFn, std::decay_t<A>...>(executor, std::move(target), fn,
                                                                   std::forward<A>(args)...);
    task->register_args();
    return task->start();
}

template <class Obj, class MemFn, class... A>
[[nodiscard]] auto start_mtask(const executor_pair& executor, Obj* target, MemFn fn, A&&... args) {
    return start_mtask(executor, refc_obj<Obj>(target), fn, std::forward<A>(args)...);
}

template <class Fn, class... A>
[[nodiscard]] auto start_task(const executor_pair& executor, Fn fn, A&&... args) {
    using R = std::invoke_result_t<Fn&, detail::arg_value_t<std::decay_t<A>>&...>;
    auto* task =
        new pcalltask<R, Fn, std::decay_t<A>...>(executor, std::move(fn), std::forward<A>(args)...);
    task->register_args();
    return task->start();
}

template <class T, class F>
void start_xtask(const executor_pair& executor, const fut<T>& source, F&& callback) {
    (new pxtask1<T, std::decay_t<F>>(executor, source, std::forward<F>(callback)))->start();
}

template <class T>
[[nodiscard]] fut<svar2<T, exception>> start_catch(const executor_pair& executor,
                                                   const fut<T>& source) {
    return (new pcatchtask<T>(executor, source))->start_catch();
}

// Logs f's failure under ctx once it is final: the result of a posted call
// that nobody reads must not vanish with its future.
void log_failure(const log_ctx& ctx, const fut_base& f);

// start_mtask and start_task for callers that do not read the result; a
// failure of the call is logged under ctx. A post the executor refuses throws
// here, as it does from the start functions.
template <class Target, class MemFn, class... A>
void post_mtask(const log_ctx& ctx, const executor_pair& executor, Target&& target, MemFn fn,
                A&&... args) {
    log_failure(ctx,
                start_mtask(executor, std::forward<Target>(target), fn, std::forward<A>(args)...));
}

template <class Fn, class... A>
void post_task(const log_ctx& ctx, const executor_pair& executor, Fn fn, A&&... args) {
    log_failure(ctx, start_task(executor, std::move(fn), std::forward<A>(args)...));
}

} // namespace tarq
