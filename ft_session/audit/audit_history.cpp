/*
 * Holds the audit records of a host session in a bounded queue and shares that queue, by key,
 * between the session's connections. A process-wide registry counts the users of each history:
 * join raises the count, leave lowers it, and a history without users stays findable until too
 * many are idle. An append trims the oldest records and arranges a delayed task, which publishes
 * the record count through the earliest connection still joined. Where both locks are held, the
 * registry's is taken first and the history's second, so code under a history's lock must not
 * enter the registry.
 */
#include "ft_session/audit/audit_history.h"

#include <map>
#include <mutex>
#include <vector>

#include "foundation/base/clock.h"
#include "foundation/log/log.h"
#include "foundation/task/scheduler_pool.h"
#include "foundation/task/task.h"
#include "foundation/task/timed_task.h"
#include "ft_session/audit/audit.h"
#include "ft_session/common/v4_impl.h"

namespace ft_audit {

namespace {

constexpr tarq::log_ctx audit_log("audit");
// Records come in bursts; one count update covers a burst.
constexpr int64_t count_update_delay_ms = 200;

// An entry with no users keeps its history, which is how a later join under the same key finds the
// old records.
struct registry_entry {
    tarq::refc_obj<audit_history> history;
    std::size_t users = 0;
    uint64_t idle_since = 0; // when users fell to 0, in leave order
};

// The lock and the map are allocated once and never freed, so a connection that ends during
// process exit can still call leave.
std::mutex& registry_lock() {
    static auto* m = new std::mutex;
    return *m;
}
std::map<std::string, registry_entry>& registry() {
    static auto* r = new std::map<std::string, registry_entry>;
    return *r;
}

} // namespace

// Recurses through objects and arrays. An object with the one member "type": "list" weighs two
// nodes, two std::string sizes and 8 characters; a number or null weighs one node.
std::size_t audit_history::held_bytes(const zarnjson::element& record) {
    // An element and the node or slot that holds it, then its payload.
    constexpr std::size_t node = sizeof(zarnjson::element) + 4 * sizeof(void*);
    std::size_t bytes = node;
    std::string text;
    if (const auto* members = record.object_members()) {
        for (const auto& [name, value] : *members)
            bytes += sizeof(std::string) + name.size() + held_bytes(value);
    } else if (const auto* items = record.array_items()) {
        for (const auto& item : *items)
            bytes += held_bytes(item);
    } else if (record.get_string(text)) {
        bytes += sizeof(std::string) + text.size();
    }
    return bytes;
}

void audit_history::append(zarnjson::element record) {
    // Weighed before the lock is taken, so a large record does not hold up other users of the
    // history.
    const std::size_t bytes = held_bytes(record);
    {
        tarq::lock_guard g(mutex_);
        records_.push_back(std::move(record));
        record_bytes_.push_back(bytes);
        bytes_ += bytes;
        // The newest record stays even if it alone passes the bound.
        while (records_.size() > max_records || (records_.size() > 1 && bytes_ > max_bytes)) {
            // The stored weight is subtracted, not a new measurement, so bytes_ stays the exact
            // sum. Both queues must be pushed and popped together.
            bytes_ -= record_bytes_.front();
            record_bytes_.pop_front();
            records_.pop_front();
        }
    }
    schedule_count_update();
}

void audit_history::schedule_count_update() {
    {
        tarq::lock_guard g(mutex_);
        // An update already waiting reads the count when it runs, so it will include this record
        // too.
        if (update_scheduled_) return;
        update_scheduled_ = true;
    }
    try {
        tarq::fut<int> due;
        tarq::timer_future(due, tarq::relative_time() + count_update_delay_ms, nullptr);
        // The task holds a reference, so the history outlives its removal from the registry until
        // the update has run.
        tarq::start_xtask(tarq::scheduler_pool(), due,
                          [self = tarq::refc_obj<audit_history>(this)](tarq::fut<int>) {
                              self->publish_count();
                          });
    } catch (const tarq::exception& e) {
        TARQ_LOG(audit_log, "count update not scheduled: %1%", e.what());
    }
}

void audit_history::publish_count() {
    int64_t count = 0;
    tarq::refc_obj<ft_common::v4_ifc> publisher;
    {
        tarq::lock_guard g(mutex_);
        count = static_cast<int64_t>(records_.size());
        // Cleared in the same locked step that reads the count: a record appended earlier is in
        // the count, and one appended later schedules its own update.
        update_scheduled_ = false;
        // Only the reference is taken under the lock; the call into the connection follows without
        // it.
        if (!publishers_.empty()) publisher = publishers_.front();
    }
    if (!publisher) return; // the next connection to join publishes it
    try {
        publisher->set_audit_count(count);
    } catch (...) {
        tarq::log_dropped("audit", "the connection is going: its node no longer takes the count");
    }
}

zarnjson::element audit_history::query(const zarnjson::element& query) {
    int64_t from = 0, to = 0;
    if (const auto* f = query.find("from")) f->get_number(from);
    zarnjson::element answer;
    tarq::lock_guard g(mutex_);
    const auto count = static_cast<int64_t>(records_.size());
    to = count;
    if (const auto* t = query.find("to")) t->get_number(to);
    // The range is half open and counts from the oldest record still held. With 5 records, from 2
    // to 4 returns records 2 and 3 and a total of 5. An empty history answers null even for the
    // default range, since 0 < 0 fails.
    if (!(0 <= from && from < to && to <= count)) return answer;
    auto& data = answer.at_path("data").make_array();
    for (int64_t i = from; i < to; ++i)
        data.push_back(records_[static_cast<std::size_t>(i)]);
    answer.at_path("total").make_number() = count;
    return answer;
}

tarq::refc_obj<audit_history>
audit_history::join(const std::string& key, const tarq::refc_obj<ft_common::v4_ifc>& services) {
    tarq::refc_obj<audit_history> history;
    {
        std::lock_guard<std::mutex> g(registry_lock());
        registry_entry& entry = registry()[key];
        // Made on the first join only; an idle entry is taken up again with its records.
        if (!entry.history) entry.history = tarq::make_refc<audit_history>();
        ++entry.users;
        history = entry.history;
    }
    bool has_records = false;
    {
        // The registry lock is already released, but the raised user count keeps the history from
        // being dropped meanwhile.
        tarq::lock_guard g(history->mutex_);
        history->publishers_.push_back(services);
        has_records = !history->records_.empty();
    }
    if (has_records) history->schedule_count_update();
    return history;
}

void audit_history::leave(const std::string& key, const ft_common::v4_ifc* services) {
    static uint64_t leave_order = 0;                    // under the registry lock
    std::vector<tarq::refc_obj<audit_history>> dropped; // released after the lock
    // Declared before the guard, so it is destroyed after the registry is unlocked and the last
    // release of a connection cannot run under the lock.
    tarq::refc_obj<ft_common::v4_ifc> publisher;
    std::lock_guard<std::mutex> g(registry_lock());
    auto& entries = registry();
    auto it = entries.find(key);
    if (it == entries.end()) return;
    {
        audit_history& h = *it->second.history.get();
        tarq::lock_guard hg(h.mutex_);
        for (auto p = h.publishers_.begin(); p != h.publishers_.end(); ++p)
            if (p->get() == services) {
                // Moved out first, so that erasing the slot releases nothing while both locks are
                // held.
                publisher = std::move(*p);
                h.publishers_.erase(p);
                break;
            }
    }
    // Each join must be matched by exactly one leave: the count is unsigned and would wrap below
    // zero.
    if (--it->second.users > 0) return;
    it->second.idle_since = ++leave_order;
    // Beyond the bound, the history unused longest goes.
    std::size_t idle = 0;
    for (const auto& [k, e] : entries)
        if (e.users == 0) ++idle;
    // Each leave adds at most one idle history, so with 16 idle already the 17th pushes out the
    // one with the smallest idle_since.
    while (idle > max_idle_histories) {
        auto oldest = entries.end();
        for (auto e = entries.begin(); e != entries.end(); ++e)
            if (e->second.users == 0 &&
                (oldest == entries.end() || e->second.idle_since < oldest->second.idle_since))
                oldest = e;
        dropped.push_back(std::move(oldest->second.history));
        entries.erase(oldest);
        --idle;
    }
}

// Counts idle histories as well as those in use.
std::size_t audit_history::live_count() {
    std::lock_guard<std::mutex> g(registry_lock());
    return registry().size();
}

std::size_t history_count() {
    return audit_history::live_count();
}

} // namespace ft_audit
