// The unit of work and the executor value every executor of the system shares,
// also in the plain-function form the host supplies.
#pragma once

#include "foundation/abi/runtime.h"

namespace tarq {

// {run, release, arg}: release is called exactly once after run and owns arg.
struct exec_fn {
    run_fn run = nullptr;
    run_fn release = nullptr;
    void* arg = nullptr;

    // run(arg), then release(arg); a failure of either is dropped.
    void execute() const noexcept;
    // release(arg) without run: a unit that an executor gives up on.
    void drop() const noexcept;
};

// {post, context}; a null post means "no executor".
struct executor_pair {
    post_fn post = nullptr;
    void* context = nullptr;

    explicit operator bool() const { return post != nullptr; }
};

// Hands the unit to the executor; throws "post" for a pair without one.
void post(const executor_pair& executor, const exec_fn& unit);

// Runs every unit at once in the posting thread.
executor_pair inline_executor();

} // namespace tarq
