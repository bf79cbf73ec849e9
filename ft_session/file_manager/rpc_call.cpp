/*
 * Matches replies to calls through a map from call id to a future and its time-out timer. new_call
 * adds the entry; a reply or a failed send removes it through take, and fail_all empties the whole
 * map, so whoever removes an entry under the mutex is the one to complete its future, after the
 * lock is released. The timer works differently: it fails the future directly and leaves the entry
 * for the next new_call to sweep out.
 */
#include "ft_session/file_manager/rpc_call.h"

#include <utility>
#include <vector>

#include "foundation/base/clock.h"
#include "foundation/io/packet.h"
#include "foundation/log/log.h"
#include "foundation/task/scheduler_pool.h"
#include "foundation/task/timed_task.h"

namespace tarq {

namespace {

constexpr log_ctx rpc_log("rpc_call");

// What a call's time-out timer holds: its own handle to the call's future.
struct timeout_unit {
    fut<netbuf> result;
    uint64_t id;
};

void on_timeout(void* arg) {
    auto* unit = static_cast<timeout_unit*>(arg);
    // Touches only the future, so it does not need the table to be alive. The result keeps a call
    // that had already completed from being logged as timed out.
    if (unit->result.set_exception(exception("rpc call timed out")))
        TARQ_LOG(rpc_log, "call %1% timed out", unit->id);
}

void release_timeout(void* arg) {
    delete static_cast<timeout_unit*>(arg);
}

} // namespace

rpc_call::rpc_call(rec_mutex* mutex, int64_t timeout_ms) : mutex_(mutex), timeout_ms_(timeout_ms) {}

rpc_call::~rpc_call() {
    try {
        fail_all("clearing");
    } catch (...) {
        tarq::log_dropped("rpc_call", "a destructor cannot report the calls it fails to fail");
    }
}

void rpc_call::arm_timeout(uint64_t id, fut<netbuf>& result, int64_t& timer) {
    // Once scheduled, the unit belongs to the timer and is freed by release_timeout; if scheduling
    // throws, it is deleted here.
    auto* unit = new timeout_unit{result, id};
    const exec_fn fn{on_timeout, release_timeout, unit};
    try {
        schedule_task_on(&timer, relative_time() + timeout_ms_, timer_once_at, scheduler_pool(),
                         fn);
    } catch (const exception& e) {
        // Without timers the call still ends with its reply or with the table.
        delete unit;
        timer = 0;
        TARQ_LOG(rpc_log, "no time-out for call %1%: %2%", id, e.what());
    }
}

fut<netbuf> rpc_call::new_call(netbuf& packet, uint64_t* id_out) {
    fut<netbuf> result;
    uint64_t id;
    std::vector<int64_t> stale_timers;
    {
        lock_guard g(*mutex_);
        id = next_id_++;
        // Calls that timed out stay in the map until here.
        for (auto it = pending_.begin(); it != pending_.end();)
            if (it->second.result.status() != fut_pending) {
                stale_timers.push_back(it->second.timer);
                it = pending_.erase(it);
            } else {
                ++it;
            }
        // Registered before the id goes onto the packet, so no reply can arrive for an unknown id.
        pending_[id].result = result;
    }
    for (int64_t timer : stale_timers)
        if (timer > 0) cancel_task(timer);
    int64_t timer = 0;
    arm_timeout(id, result, timer);
    if (timer > 0) {
        // The lock was free while the timer was armed, so the entry may already be gone, for
        // instance through fail_all. Whoever took it saw timer 0 and cancelled nothing, which
        // leaves the cancelling to this call.
        lock_guard g(*mutex_);
        auto it = pending_.find(id);
        if (it != pending_.end())
            it->second.timer = timer;
        else
            cancel_task(timer);
    }
    netbuf_packet::push_ulong(packet, id);
    if (id_out) *id_out = id;
    return result;
}

// Of two callers racing for the same id, one gets the entry and the other false, so a reply and a
// send failure cannot both complete the call.
bool rpc_call::take(uint64_t id, pending& out) {
    {
        lock_guard g(*mutex_);
        auto it = pending_.find(id);
        if (it == pending_.end()) return false;
        out = std::move(it->second);
        pending_.erase(it);
    }
    if (out.timer > 0) cancel_task(out.timer);
    return true;
}

void rpc_call::on_response(netbuf& packet) {
    uint64_t id = 0;
    netbuf_packet::pop_ulong(packet, id);
    pending call;
    if (!take(id, call)) return;
    // A reply with nothing after its id counts as a failure without text.
    if (packet.size() == 0) {
        call.result.set_exception(exception(""));
        return;
    }
    call.result.set_value(netbuf(packet)); // shares the packet's chunks
}

void rpc_call::fail_call(uint64_t id, const exception& failure) {
    pending call;
    if (take(id, call)) call.result.set_exception(failure);
}

void rpc_call::fail_all(const char* text) {
    // Swapping empties the table in one step; a call registered while these futures fail goes into
    // the fresh map and is not failed with them.
    std::map<uint64_t, pending> calls;
    {
        lock_guard g(*mutex_);
        calls.swap(pending_);
    }
    const exception failure(text);
    for (auto& [id, call] : calls) {
        if (call.timer > 0) cancel_task(call.timer);
        call.result.set_exception(failure);
    }
}

// Includes calls that timed out but have not been swept out by a later new_call.
std::size_t rpc_call::pending_count() {
    lock_guard g(*mutex_);
    return pending_.size();
}

} // namespace tarq
