#include "ft_session/audit/audit_history.h"

#include <map>
#include <mutex>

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

struct registry_entry {
    tarq::refc_obj<audit_history> history;
    std::size_t users = 0;
};

std::mutex& registry_lock() {
    static auto* m = new std::mutex;
    return *m;
}
std::map<std::string, registry_entry>& registry() {
    static auto* r = new std::map<std::string, registry_entry>;
    return *r;
}

} // namespace

audit_history::audit_history(const tarq::refc_obj<ft_common::v4_ifc>& services)
    : services_(services) {}

void audit_history::append(zarnjson::element record) {
    bool schedule = false;
    {
        tarq::lock_guard g(mutex_);
        records_.push_back(std::move(record));
        while (records_.size() > max_records)
            records_.pop_front();
        schedule = !update_scheduled_;
        update_scheduled_ = true;
    }
    if (!schedule) return;
    try {
        tarq::fut<int> due;
        tarq::timer_future(due, tarq::relative_time() + count_update_delay_ms, nullptr);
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
    {
        tarq::lock_guard g(mutex_);
        count = static_cast<int64_t>(records_.size());
        update_scheduled_ = false;
    }
    try {
        services_->set_audit_count(count);
    } catch (...) {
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
    if (!(0 <= from && from < to && to <= count)) return answer;
    auto& data = answer.at_path("data").make_array();
    for (int64_t i = from; i < to; ++i)
        data.push_back(records_[static_cast<std::size_t>(i)]);
    answer.at_path("total").make_number() = count;
    return answer;
}

tarq::refc_obj<audit_history>
audit_history::join(const std::string& key, const tarq::refc_obj<ft_common::v4_ifc>& services) {
    std::lock_guard<std::mutex> g(registry_lock());
    registry_entry& entry = registry()[key];
    if (!entry.history) entry.history = tarq::refc_obj<audit_history>(new audit_history(services));
    ++entry.users;
    return entry.history;
}

void audit_history::leave(const std::string& key) {
    tarq::refc_obj<audit_history> dropped; // released after the lock
    std::lock_guard<std::mutex> g(registry_lock());
    auto it = registry().find(key);
    if (it == registry().end() || --it->second.users > 0) return;
    dropped = std::move(it->second.history);
    registry().erase(it);
}

std::size_t audit_history::live_count() {
    std::lock_guard<std::mutex> g(registry_lock());
    return registry().size();
}

std::size_t history_count() {
    return audit_history::live_count();
}

} // namespace ft_audit
