/*
 * Each thread keeps one current pair, which scopes replace and put back as they nest, and
 * runs_on() compares against it.
 */
#include "foundation/task/sequence_checker.h"

#include <cstdio>
#include <cstdlib>

namespace tarq {

namespace {

thread_local executor_pair g_current;

} // namespace

executor_pair current_executor() {
    return g_current;
}

bool runs_on(const executor_pair& executor) {
    // Only the function is compared here, so the context does not matter.
    if (executor.post == inline_executor().post) return true;
    return executor.post == g_current.post && executor.context == g_current.context;
}

current_executor_scope::current_executor_scope(const executor_pair& executor)
    : previous_(g_current) {
    // With Q's scope inside P's, runs_on(P) is false until Q's scope ends.
    g_current = executor;
}

current_executor_scope::~current_executor_scope() {
    g_current = previous_;
}

void detail::wrong_executor(const char* function) noexcept {
    // Straight to standard error: the log may never be written before the abort.
    std::fprintf(stderr, "%s: called off its executor\n", function);
    std::fflush(stderr);
    std::abort();
}

} // namespace tarq
