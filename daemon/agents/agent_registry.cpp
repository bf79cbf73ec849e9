/*
 * Maps each session to the agent connected for it and works out which of those agents serves the
 * console. Registrations, claims and lookups reach one of two process-wide tables, and both let
 * the listener's active session overrule the claims. The simple table decides within the call. The
 * timed one answers lookups at once but leaves announcements to checks that run one at a time on a
 * serial executor, after a delay or straight after a claim. The listener and the announce callback
 * are called with the table's mutex released, so data needed from the listener is fetched before
 * locking.
 */
#include "daemon/agents/agent_registry.h"

#include <map>
#include <mutex>
#include <set>

#include "daemon/agents/proxy_service.h"
#include "daemon/console/os_sys_console.h"
#include "daemon/flags.h"
#include "foundation/base/clock.h"
#include "foundation/base/mutex.h"
#include "foundation/base/semaphore.h"
#include "foundation/log/log.h"
#include "foundation/task/scheduler_pool.h"
#include "foundation/task/serial_executor.h"
#include "foundation/task/timed_task.h"

namespace daemon_impl {

namespace {

const tarq::log_ctx daemon_log("daemon");
constexpr int64_t console_check_delay_ms = 1500;

using conn_ref = tarq::refc_obj<proxy_service>;

bool asks_for_console(const std::string& session) {
    return session.empty() || session == "console";
}

std::string active_of(proxy_state* listener) {
    return listener ? listener->active_session() : std::string();
}

class simple_registry final : public agent_registry {
  public:
    explicit simple_registry(console_announce announce) : announce_(std::move(announce)) {}

    conn_ref register_agent(const conn_ref& c) override {
        conn_ref previous;
        {
            tarq::lock_guard g(mutex_);
            // The exchange stores the new connection and yields the old one in a single locked
            // step. A non-null result means the session already had an agent, so its presence
            // hasn't changed and the listener isn't told.
            previous = std::exchange(agents_[c->session()], c);
        }
        if (!previous)
            if (proxy_state* l = listener()) l->agent_changed(c->session(), true);
        return previous;
    }

    void unregister_agent(const conn_ref& c) override {
        {
            tarq::lock_guard g(mutex_);
            auto it = agents_.find(c->session());
            // A connection that was displaced ends later than its successor registered. Comparing
            // the connection as well as the session keeps that late end from removing the
            // successor.
            if (it == agents_.end() || it->second != c) return;
            agents_.erase(it);
            console_sessions_.erase(c->session());
        }
        if (proxy_state* l = listener()) l->agent_changed(c->session(), false);
    }

    void agent_console(const conn_ref& c, bool enabled) override {
        TARQ_LOG(daemon_log, "console:%1% enabled: %2%", c->session(), enabled);
        // Asked before the lock is taken, because the listener is outside code and mustn't run
        // under mutex_.
        const std::string active = active_of(listener());
        bool announce = false;
        {
            tarq::lock_guard g(mutex_);
            auto it = agents_.find(c->session());
            if (it == agents_.end() || it->second != c) return;
            if (enabled)
                console_sessions_.insert(c->session());
            else
                console_sessions_.erase(c->session());
            // A claim is announced only if it makes c the console's agent. With "2" active, a
            // claim from "3" is recorded, but the pick is the agent of "2" and nothing is
            // announced.
            announce = enabled && pick_console_agent(active) == c;
        }
        if (announce) announce_(c->session());
    }

    conn_ref find_agent(const std::string& session) override {
        // The listener is asked only when the request is for the console; a named session is
        // looked up directly.
        const std::string active = asks_for_console(session) ? active_of(listener()) : "";
        tarq::lock_guard g(mutex_);
        if (asks_for_console(session)) return pick_console_agent(active);
        auto it = agents_.find(session);
        return it == agents_.end() ? conn_ref() : it->second;
    }

  private:
    // Under mutex_.
    conn_ref pick_console_agent(const std::string& active) {
        // An active session without an agent yields null. There is no fallback to a claimer, since
        // its commands would then run in a session that isn't the console.
        if (!active.empty()) {
            auto it = agents_.find(active);
            return it == agents_.end() ? conn_ref() : it->second;
        }
        // The set is ordered as text, so among several claimers the first by name wins, not the
        // latest: "10" comes before "2".
        for (const std::string& s : console_sessions_)
            if (auto it = agents_.find(s); it != agents_.end()) return it->second;
        return {};
    }

    const console_announce announce_;
    tarq::rec_mutex mutex_;
    std::map<std::string, conn_ref> agents_;
    std::set<std::string> console_sessions_;
};

// Console checks of every timed registry run here one at a time; never freed,
// since a check may still be queued when a registry goes.
tarq::executor_pair check_executor() {
    static tarq::serial_executor* const queue = new tarq::serial_executor(tarq::scheduler_pool());
    return queue->pair();
}

// Adapts a std::function to the plain function pointers and void pointer of an exec_fn. The heap
// object belongs to the unit and is freed by release, not by run.
struct function_unit {
    std::function<void()> fn;
    static void run(void* p) { static_cast<function_unit*>(p)->fn(); }
    static void release(void* p) { delete static_cast<function_unit*>(p); }
};

tarq::exec_fn make_unit(std::function<void()> fn) {
    return {&function_unit::run, &function_unit::release, new function_unit{std::move(fn)}};
}

// The state lives in a shared object that every queued check holds.
class timed_state : public std::enable_shared_from_this<timed_state> {
  public:
    timed_state(console_announce announce, int64_t delay_ms)
        : announce_(std::move(announce)), delay_ms_(delay_ms) {}

    struct entry {
        conn_ref c;
        bool console = false;
        uint64_t stamp = 0; // later registration or claim: greater
    };

    conn_ref register_agent(const conn_ref& c, proxy_state* listener) {
        conn_ref previous;
        {
            tarq::lock_guard g(mutex_);
            // For a new session this creates an entry with a null connection, which is how the
            // first registration is told from a displacement below.
            entry& e = agents_[c->session()];
            // A repeated registration of the same connection keeps its claim and stamp, and
            // returns null so that the caller doesn't take c for a connection it displaced.
            if (e.c == c) return {};
            previous = std::exchange(e.c, c);
            // A claim belongs to the connection that made it, so a successor starts without one.
            e.console = false;
            e.stamp = ++stamp_;
            schedule_console_check();
        }
        if (!previous && listener) listener->agent_changed(c->session(), true);
        return previous;
    }

    void unregister_agent(const conn_ref& c, proxy_state* listener) {
        {
            tarq::lock_guard g(mutex_);
            auto it = agents_.find(c->session());
            // As in the simple form, the late end of a displaced connection must leave its
            // successor alone, and it schedules no check either.
            if (it == agents_.end() || it->second.c != c) return;
            agents_.erase(it);
            schedule_console_check();
        }
        if (listener) listener->agent_changed(c->session(), false);
    }

    void agent_console(const conn_ref& c, bool enabled) {
        const std::string prefix = c->session();
        const tarq::log_ctx ctx(" client", &prefix);
        TARQ_LOG(ctx, "console: %1%", enabled);
        tarq::lock_guard g(mutex_);
        auto it = agents_.find(c->session());
        if (it == agents_.end() || it->second.c != c) return;
        it->second.console = enabled;
        // Giving up a claim waits the usual delay, which leaves time for another session's claim
        // to arrive first. The stamp stays as it was, so the agent doesn't move ahead of others by
        // withdrawing.
        if (!enabled) {
            schedule_console_check();
            return;
        }
        // A new claim outranks all earlier ones. The delayed check is replaced by an immediate
        // one, since waiting would only hold back the announcement.
        it->second.stamp = ++stamp_;
        cancel_check();
        post_check(0);
    }

    conn_ref find_agent(const std::string& session, const std::string& active) {
        tarq::lock_guard g(mutex_);
        if (asks_for_console(session)) return pick_console_agent(active);
        auto it = agents_.find(session);
        return it == agents_.end() ? conn_ref() : it->second.c;
    }

    // Runs on the check executor. The lock is dropped while the listener is asked and taken again
    // for the pick. When no agent is found, last_console_ stays, so if the agent of "2" is
    // announced, leaves and comes back with no other session announced in between, "2" isn't
    // announced twice.
    void console_check(proxy_state* listener) {
        {
            tarq::lock_guard g(mutex_);
            if (closed_) return;
        }
        const std::string active = active_of(listener);
        conn_ref c;
        {
            tarq::lock_guard g(mutex_);
            c = pick_console_agent(active);
        }
        // Only checks write last_console_, and they never overlap.
        if (!c || c->session() == last_console_) return;
        last_console_ = c->session();
        announce_(last_console_);
    }

    // No check starts after this; the one under way, if any, has ended on return.
    void shut() {
        {
            tarq::lock_guard g(mutex_);
            closed_ = true;
            cancel_check();
        }
        // The executor runs its units in order, so once this one runs, the checks queued before it
        // have ended. Waiting also keeps the semaphore on the stack alive until it is posted. For
        // the same reason shut must not be called from a check, for instance through announce_: it
        // would wait for a unit queued behind itself.
        tarq::semaphore drained(1, 0);
        const tarq::exec_fn unit = make_unit([&drained] { drained.post(); });
        try {
            tarq::post(check_executor(), unit);
        } catch (...) {
            return;
        }
        drained.wait();
    }

    // Atomic because set_listener writes it on the caller's thread while a check reads it on the
    // executor without the lock.
    std::atomic<proxy_state*> listener{nullptr};

  private:
    // Under mutex_. logind's active session decides; claims only while it names none.
    conn_ref pick_console_agent(const std::string& active) {
        if (!active.empty()) {
            auto it = agents_.find(active);
            return it == agents_.end() ? conn_ref() : it->second.c;
        }
        const entry* claimer = nullptr;
        const entry* other = nullptr;
        // One pass finds the newest entry among the claimers and among the rest; best refers to
        // whichever of the two pointers the entry competes for. With stamps 3 and 4 claiming and 5
        // not, the result is 4: a claim beats a later registration.
        for (const auto& [session, e] : agents_) {
            const entry*& best = e.console ? claimer : other;
            if (!best || e.stamp > best->stamp) best = &e;
        }
        if (claimer) return claimer->c;
        return other ? other->c : conn_ref();
    }

    void cancel_check() {
        if (timer_ > 0) tarq::cancel_task(timer_);
        timer_ = 0;
    }

    // Under mutex_, which guards timer_. Each change restarts the delay, so a burst ends in one
    // check: with 1,500 ms, changes at 0 and 1,000 ms lead to a check at 2,500 ms.
    void schedule_console_check() {
        cancel_check();
        post_check(delay_ms_);
    }

    void post_check(int64_t delay_ms) {
        // The unit holds only a weak reference, so a queued check doesn't prolong the life of the
        // state. The lock inside it keeps the state alive for as long as the check runs.
        std::weak_ptr<timed_state> weak = weak_from_this();
        const tarq::exec_fn unit = make_unit([weak] {
            if (auto self = weak.lock()) self->console_check(self->listener.load());
        });
        try {
            if (delay_ms == 0)
                tarq::post(check_executor(), unit);
            else
                tarq::schedule_task_on(&timer_, tarq::relative_time() + delay_ms,
                                       tarq::timer_once_at, check_executor(), unit);
        } catch (...) {
            // Nobody took the unit over, so it is freed here. The failure stops at this point
            // because the table is already updated and lookups work without a check; the next
            // change schedules another.
            unit.drop();
        }
    }

    const console_announce announce_;
    const int64_t delay_ms_;
    tarq::rec_mutex mutex_;
    std::map<std::string, entry> agents_;
    uint64_t stamp_ = 0;
    int64_t timer_ = 0;
    bool closed_ = false;
    std::string last_console_; // on the check executor only
};

class timed_registry final : public agent_registry {
  public:
    timed_registry(console_announce announce, int64_t delay_ms)
        : state_(std::make_shared<timed_state>(std::move(announce), delay_ms)) {}
    // Waits for a check under way, so announce_ isn't called once the registry is gone.
    ~timed_registry() override { state_->shut(); }

    void set_listener(proxy_state* l) override {
        agent_registry::set_listener(l);
        // The state needs its own copy because a check reaches only the state, never the registry
        // around it.
        state_->listener.store(l);
    }
    conn_ref register_agent(const conn_ref& c) override {
        return state_->register_agent(c, listener());
    }
    void unregister_agent(const conn_ref& c) override { state_->unregister_agent(c, listener()); }
    void agent_console(const conn_ref& c, bool enabled) override {
        state_->agent_console(c, enabled);
    }
    conn_ref find_agent(const std::string& session) override {
        return state_->find_agent(session, asks_for_console(session) ? active_of(listener()) : "");
    }

  private:
    std::shared_ptr<timed_state> state_;
};

void announce_to_console_monitor(const std::string& session) {
    os_sys_console::instance().set_console(session);
}

} // namespace

void agent_registry::set_listener(proxy_state* listener) {
    listener_.store(listener);
}

proxy_state* agent_registry::listener() {
    return listener_.load();
}

namespace {

// Both forms exist at once: the flag may change between calls.
agent_registry& process_registry(bool timed) {
    // Released from their owners on purpose: the registries live until the process ends, so the
    // references handed out stay valid.
    static agent_registry* const simple =
        make_simple_registry(&announce_to_console_monitor).release();
    static agent_registry* const timed_form =
        make_timed_registry(&announce_to_console_monitor, console_check_delay_ms).release();
    return timed ? *timed_form : *simple;
}

} // namespace

agent_registry& agent_registry::current() {
    return process_registry(flags::console_decision.enabled());
}

void set_registry_listener(proxy_state* listener) {
    // Both forms get the listener, so a change of the flag never picks one that lacks it.
    process_registry(false).set_listener(listener);
    process_registry(true).set_listener(listener);
}

std::unique_ptr<agent_registry> make_simple_registry(console_announce announce) {
    return std::make_unique<simple_registry>(std::move(announce));
}

std::unique_ptr<agent_registry> make_timed_registry(console_announce announce,
                                                    int64_t check_delay_ms) {
    return std::make_unique<timed_registry>(std::move(announce), check_delay_ms);
}

} // namespace daemon_impl
