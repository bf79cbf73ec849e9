#include "foundation/task/serial_executor.h"

#include <memory>
#include <vector>

#include "foundation/base/mutex.h"
#include "foundation/base/refcount.h"
#include "foundation/log/log.h"
#include "foundation/task/sequence_checker.h"

namespace tarq::detail {

struct serial_state : reference_counted {
    serial_state(const executor_pair& t, const executor_pair& handle) : target(t), self(handle) {
        add_ref();
    }
    // Units left when the target refused the last drain are released unrun.
    ~serial_state() {
        for (const exec_fn& unit : queue)
            unit.drop();
    }

    void drop_ref() {
        if (release()) delete this;
    }
    void post(const exec_fn& unit);
    void drain();
    void unschedule() {
        lock_guard g(mutex);
        scheduled = false;
    }

    rec_mutex mutex;
    const executor_pair target;
    const executor_pair self; // the handle's pair: what the units see as current
    std::vector<exec_fn> queue;
    bool scheduled = false; // a drain is posted to the target and has not finished
};

namespace {

// The drain posted to the target. `ran` tells its release whether the target
// gave up on it, in which case nothing would ever clear the scheduled flag.
struct drain_cell {
    serial_state* state;
    bool ran = false;
};

void drain_entry(void* arg) {
    auto* cell = static_cast<drain_cell*>(arg);
    cell->ran = true;
    cell->state->drain();
}

void drain_release(void* arg) {
    std::unique_ptr<drain_cell> cell(static_cast<drain_cell*>(arg));
    if (!cell->ran) cell->state->unschedule();
    cell->state->drop_ref();
}

} // namespace

void serial_state::post(const exec_fn& unit) {
    {
        lock_guard g(mutex);
        queue.push_back(unit);
        if (scheduled) return; // the drain in flight will reach it
        scheduled = true;
    }
    add_ref();
    auto* cell = new (std::nothrow) drain_cell{this};
    try {
        if (!cell) throw std::bad_alloc();
        tarq::post(target, {drain_entry, drain_release, cell});
    } catch (...) {
        // The target did not take the drain: the unit stays queued and the
        // next post tries again instead of finding the flag stuck.
        delete cell;
        unschedule();
        drop_ref();
        throw;
    }
}

void serial_state::drain() {
    current_executor_scope scope(self);
    std::vector<exec_fn> batch;
    for (;;) {
        {
            // Checking and clearing in one locked step leaves no unit without a drain.
            lock_guard g(mutex);
            if (queue.empty()) {
                scheduled = false;
                return;
            }
            batch.swap(queue);
        }
        for (const exec_fn& unit : batch)
            unit.execute();
        batch.clear(); // keeps its storage for the next swap
    }
}

} // namespace tarq::detail

namespace tarq {

serial_executor::serial_executor(const executor_pair& target)
    : state_(new detail::serial_state(target, pair())) {}

serial_executor::~serial_executor() {
    release_ref();
}

void serial_executor::release_ref() {
    if (state_) std::exchange(state_, nullptr)->drop_ref();
}

void serial_executor::post(const exec_fn& unit) {
    if (!state_) return unit.drop();
    state_->post(unit);
}

void serial_executor::post_entry(void* handle, run_fn run, run_fn release, void* arg) {
    try {
        static_cast<serial_executor*>(handle)->post({run, release, arg});
    } catch (...) {
        tarq::log_dropped("executor", "a post function has no way to fail its caller");
    }
}

} // namespace tarq
