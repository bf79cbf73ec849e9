#include "foundation/task/task.h"

#include <memory>
#include <string>

#include "foundation/log/log.h"

namespace tarq {

namespace {

// Holds the future until its continuation has looked at it. The prefix is
// copied: it may live in the target, which a dropped task lets go first.
struct failure_watch {
    fut_base result;
    const char* name;
    std::string prefix;
    bool has_prefix;

    static void report(void* self) {
        auto* w = static_cast<failure_watch*>(self);
        const exception* e = w->result.get_exception();
        if (!e) return;
        const log_ctx ctx(w->name, w->has_prefix ? &w->prefix : nullptr);
        TARQ_LOG(ctx, "posted task failed: %1%", std::string(e->what()));
    }
    static void dispose(void* self) { delete static_cast<failure_watch*>(self); }
};

} // namespace

void log_failure(const log_ctx& ctx, const fut_base& f) {
    auto watch = std::make_unique<failure_watch>(failure_watch{
        f, ctx.name, ctx.prefix ? *ctx.prefix : std::string(), ctx.prefix != nullptr});
    // on_ready throws only before it takes the unit; the call is posted
    // either way, so running out of memory here costs the report only.
    try {
        watch->result.on_ready(inline_executor(),
                               {failure_watch::report, failure_watch::dispose, watch.get()});
    } catch (...) {
        return;
    }
    watch.release();
}

void ptask_void::drop_start_count() {
    if (start_count_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (abandoned_) {
        delete this;
        return;
    }
    try {
        post(executor_, {run_entry, dispose, this});
    } catch (...) {
        delete this;
        throw;
    }
}

void ptask_void::on_arg_value(void* task) {
    static_cast<ptask_void*>(task)->drop_start_count();
}

// A failed argument lets the task run at once: the keys it still has in other
// pending futures are taken back, each releasing its unit.
void ptask_void::on_arg_failed(void* task, const char*) {
    auto* t = static_cast<ptask_void*>(task);
    try {
        t->abandon_waits();
    } catch (...) {
        tarq::log_dropped("task", "the task runs at once with its failed argument either way");
    }
    t->drop_start_count();
}

void ptask_void::run_entry(void* task) {
    try {
        static_cast<ptask_void*>(task)->run();
    } catch (...) {
        tarq::log_dropped("task", "the task's future carries its own failures");
    }
}

void ptask_void::dispose(void* task) {
    delete static_cast<ptask_void*>(task);
}

bool task_arg_failed(const fut_base& arg, fut_base& own) {
    const exception* e = arg.get_exception();
    if (!e) return false;
    own.set_exception(*e);
    return true;
}

} // namespace tarq
