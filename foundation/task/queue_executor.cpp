/*
 * Both forms of the executor feed one shared deque under its mutex. The post function in the pair
 * decides which end a unit joins. The back form's context is the queue object itself, the front
 * form's is the address of its self pointer, so each context fits only its own function.
 */
#include "foundation/task/queue_executor.h"

#include <deque>

#include "foundation/base/mutex.h"
#include "foundation/log/log.h"

namespace tarq {

namespace {

struct queue_object {
    rec_mutex mutex;
    std::deque<exec_fn> queue;
    queue_object* self = this; // the front form's context points here
};

queue_object& the_queue() {
    // Never destroyed: a post may come while the process ends.
    static queue_object* q = new queue_object;
    return *q;
}

void push(queue_object& q, const exec_fn& unit, bool to_back) {
    try {
        lock_guard g(q.mutex);
        if (to_back)
            q.queue.push_back(unit);
        else
            q.queue.push_front(unit);
    } catch (...) {
        tarq::log_dropped("executor", "a post function has no way to fail its caller");
    }
}

void post_back(void* object, run_fn run, run_fn release, void* arg) {
    push(*static_cast<queue_object*>(object), {run, release, arg}, true);
}

void post_front(void* self_cell, run_fn run, run_fn release, void* arg) {
    push(**static_cast<queue_object**>(self_cell), {run, release, arg}, false);
}

} // namespace

// A and B posted to the back, then C to the front, leave C, A, B.
executor_pair queue_executor(int32_t to_back) {
    queue_object& q = the_queue();
    if (to_back) return {post_back, &q};
    return {post_front, &q.self};
}

} // namespace tarq
