// Thread affinity: an object that belongs to one executor checks, at the top
// of each method that must run there, that the current unit runs on it. The
// executors of this library record which one runs the current unit; the check
// itself is compiled into Debug and sanitizer builds only.
#pragma once

#include "foundation/task/executor.h"

#if !defined(NDEBUG) || defined(TARQ_SANITIZER_BUILD)
#define TARQ_SEQUENCE_CHECKS 1
#else
#define TARQ_SEQUENCE_CHECKS 0
#endif

namespace tarq {

// The executor whose unit runs in this thread now; empty outside any.
executor_pair current_executor();

// Whether a unit of `executor` may run here now: it is the current executor,
// or it is the inline executor, which runs units wherever they are posted.
bool runs_on(const executor_pair& executor);

// Makes `executor` current for its lifetime, then restores the previous one,
// so a serial queue drained inside a pool worker reports the queue.
class current_executor_scope {
  public:
    explicit current_executor_scope(const executor_pair& executor);
    ~current_executor_scope();
    current_executor_scope(const current_executor_scope&) = delete;
    current_executor_scope& operator=(const current_executor_scope&) = delete;

  private:
    executor_pair previous_;
};

namespace detail {
// Prints the method's name and aborts.
[[noreturn]] void wrong_executor(const char* function) noexcept;
} // namespace detail

} // namespace tarq

#if TARQ_SEQUENCE_CHECKS
#define TARQ_CHECK_ON(executor)                                                                    \
    do {                                                                                           \
        if (!::tarq::runs_on(executor)) ::tarq::detail::wrong_executor(__func__);                  \
    } while (0)
#else
// Unevaluated, so the argument still has to compile.
#define TARQ_CHECK_ON(executor) static_cast<void>(sizeof(::tarq::runs_on(executor)))
#endif
