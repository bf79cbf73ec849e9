/*
 * Runs units of work and hands them to executors given as plain functions. Running a unit ends in
 * drop, so release is reached even when run throws. The inline executor does all of this before
 * post returns.
 */
#include "foundation/task/executor.h"

#include "foundation/base/exception.h"
#include "foundation/log/log.h"

namespace tarq {

void exec_fn::execute() const noexcept {
    if (run) try {
            run(arg);
        } catch (...) {
            tarq::log_dropped("executor", "a unit reports its own failures; the executor goes on");
        }
    drop();
}

void exec_fn::drop() const noexcept {
    if (release) try {
            release(arg);
        } catch (...) {
            tarq::log_dropped("executor", "a unit's release has no one to report to");
        }
}

void post(const executor_pair& executor, const exec_fn& unit) {
    // This throw leaves the unit unreleased; the caller still owns it and must drop it, as
    // ready_record::fire does.
    if (!executor.post) raise_error_in("post");
    executor.post(executor.context, unit.run, unit.release, unit.arg);
}

namespace {

void inline_post(void*, run_fn run, run_fn release, void* arg) {
    exec_fn{run, release, arg}.execute();
}

} // namespace

executor_pair inline_executor() {
    return {inline_post, nullptr};
}

} // namespace tarq
