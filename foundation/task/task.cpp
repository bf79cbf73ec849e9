#include "foundation/task/task.h"

namespace tarq {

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
    }
    t->drop_start_count();
}

void ptask_void::run_entry(void* task) {
    try {
        static_cast<ptask_void*>(task)->run();
    } catch (...) {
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
