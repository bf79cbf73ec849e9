/*
 * Keeps running commands in line with the record files. A scan creates a process for each new
 * record, starts what is not running and drops entries whose record is gone. Each run is watched;
 * its end posts a delayed restart that leads back to start_instance, and this cycle lasts until
 * the record disappears. The running flag stays set from a start through the restart delay, so one
 * process never gets two runs, and nothing here clears stopped once it is set. A change in the
 * number of instances starts or ends the idle countdown.
 */
#include "daemon/service/supervision.h"

#include <stdio.h>

#include <optional>
#include <set>

#include "daemon/callers/pipe_info.h"
#include "daemon/callers/session_lookup.h"
#include "daemon/install/installation.h"
#include "daemon/os/os_fs.h"
#include "daemon/os/os_sys.h"
#include "daemon/service/service.h"
#include "foundation/base/clock.h"
#include "foundation/log/log.h"
#include "foundation/task/sequence_checker.h"
#include "foundation/task/task.h"
#include "foundation/task/timed_task.h"

namespace daemon_impl {

namespace {

const tarq::log_ctx service_log("daemon_service");
constexpr const char* session_option = "session";
constexpr const char* switch_option = "session_switch";
constexpr const char* no_creator_session = "no session of the instance's creator";

std::string value_of(const options_map& options, const char* key) {
    const auto it = options.find(key);
    return it == options.end() ? std::string() : it->second;
}
constexpr const char* record_pattern = "/Zarn_agent_*.dat";
// Appended to the full name, so a record ends in ".dat.bad" and no longer matches the pattern,
// which ends in ".dat".
constexpr const char* set_aside_suffix = ".bad";

// A failure inside one record must not hold up the others: the record is
// moved aside, where no scan finds it again, and the reason logged.
void set_aside(const std::string& path, const char* reason) {
    TARQ_LOG(service_log, "bad record %1%: %2%", path, std::string(reason));
    // Deleting is the fallback when the rename fails; if both fail, the record is met again at the
    // next scan.
    if (::rename(path.c_str(), (path + set_aside_suffix).c_str()) != 0) try {
            delete_file(path);
        } catch (...) {
            tarq::log_dropped("daemon_service", "the record stays; the next scan tries it again");
        }
}

std::vector<std::string> record_files(const service& s) {
    try {
        return glob(s.folder() + record_pattern);
    } catch (...) {
        return {};
    }
}

// Where a recorded command may run now, read afresh at every start: an
// instance of root's follows the console ("session" absent); one of another
// user runs only in a session of that user's, the checked one while it lasts,
// else the console while the console is that user's. A record without an owner
// file predates them and is root's. None: it waits.
std::optional<std::string> session_of_creator(const process& p) {
    std::optional<record_owner> owner;
    try {
        owner = read_record_owner(p.record_path);
    } catch (const tarq::exception& e) {
        // Not known to be root's: it waits until its owner file reads again.
        TARQ_LOG(service_log, "owner unknown, waiting: %1%", e.what());
        return std::nullopt;
    }
    // The empty string and nullopt differ: for the first, start_instance runs the command without
    // setting a session, while the second makes the start fail and be retried.
    if (!owner || owner->uid == root_uid) return std::string();
    session_lookup& sessions = session_lookup::instance();
    // The owner is looked up at each call, so a session that has ended, or now belongs to another
    // uid, does not qualify.
    const auto owns = [&](const std::string& id) {
        const auto uid = id.empty() ? std::nullopt : sessions.owner_of_session(id);
        return uid && *uid == owner->uid;
    };
    const std::string console = sessions.console_session();
    // A command that follows the console runs nowhere else.
    const bool console_only = !value_of(p.options, switch_option).empty();
    // The recorded session comes before the console. If uid 1000 started the command in a session
    // that has since ended, it moves to the console only while uid 1000 owns that too.
    if (!console_only && owns(owner->session)) return owner->session;
    if (owns(console)) return console;
    return std::nullopt;
}

} // namespace

void post_after(service& s, int64_t delay_ms, std::function<void()> fn, int64_t* id) {
    post_delayed(s.executor(), delay_ms, std::move(fn), id);
}

// Works in two passes: first each record file gets a process and a start, then table entries
// without a file are dropped. Processes already running pass through start_instance unchanged.
void resume_instances(service& s) {
    TARQ_CHECK_ON(s.executor());
    if (!s.v2_enabled) return;
    std::set<std::string> seen;
    for (const std::string& f : record_files(s)) {
        seen.insert(f);
        // The lookup inserts an empty slot for a new path, so the handlers below must erase it
        // again, or a null process would stay in the table.
        tarq::refc_obj<process>& slot = s.instances[f];
        try {
            if (!slot) slot = process::create(f);
        } catch (const tarq::exception& e) {
            s.instances.erase(f);
            seen.erase(f);
            set_aside(f, e.what());
            continue;
        } catch (...) {
            s.instances.erase(f);
            seen.erase(f);
            set_aside(f, "NA");
            continue;
        }
        start_instance(s, slot);
    }
    // The loop erases from s.instances, so it walks a copy, which also keeps each process alive
    // while its flag is set.
    const auto table = s.instances;
    for (const auto& [path, instance] : table) {
        if (seen.count(path)) continue;
        TARQ_LOG(service_log, "should stop %1%", path);
        s.instances.erase(path);
        // A restart that is still pending holds its own reference to the process; this flag makes
        // it do nothing. If the record comes back, the scan creates a new process.
        instance->stopped = true;
    }
    TARQ_LOG(service_log, "got %1% agents", s.instances.size());
    notify_instances(s);
}

// May be called at any time for any process, as it returns at once when one is running or stopped.
// A failure to launch is not thrown but handed to the watch as a failed run.
void start_instance(service& s, const tarq::refc_obj<process>& p) {
    TARQ_CHECK_ON(s.executor());
    if (p->running || p->stopped) return;
    // A record deleted since the last scan: that scan has not yet come.
    if (!p->record_path.empty() && !exists(p->record_path)) {
        p->stopped = true;
        return;
    }
    const tarq::log_ctx ctx(p->instance_id.c_str());
    // A record whose binary cannot run is deleted rather than retried. Its table entry stays until
    // the next scan misses the file.
    if (!is_runnable(p->binary)) {
        TARQ_LOG(ctx, "executable does not exists: %1%", p->binary);
        try {
            delete_record(p->record_path);
        } catch (...) {
            tarq::log_dropped("daemon_service",
                              "the record stays; the next scan finds its executable missing again");
        }
        return;
    }
    if (!p->file_check_ok()) {
        try {
            delete_record(p->record_path);
        } catch (...) {
            tarq::log_dropped("daemon_service",
                              "the record stays; the next scan finds its file check failing again");
        }
        return;
    }
    // Both fields are set before the launch, so a launch that fails at once is still timed from
    // here and follows the same restart path.
    p->running = true;
    p->last_start = static_cast<uint64_t>(tarq::relative_time());
    tarq::fut<int> run;
    try {
        const std::optional<std::string> session = session_of_creator(*p);
        // A waiting instance is thus treated as failed and looks for a session again about ten
        // seconds later.
        if (!session) throw tarq::exception(no_creator_session);
        // The session goes into a copy, so p->options stays without it and the next start chooses
        // anew.
        options_map options = p->options;
        if (!session->empty()) options[session_option] = *session;
        run = os_sys::instance().run(p->instance_id, options, p->binary, p->args);
    } catch (const tarq::exception& e) {
        // Retried by the rule for errors, like a run that failed later.
        run.set_exception(e);
    } catch (...) {
        run.set_exception(tarq::exception("NA"));
    }
    watch_instance_run(s, p, run);
}

// start_catch turns an exception into a value, so the callback runs for failed runs too. The
// callback shares ownership of the process but holds the service by plain pointer, so the service
// must outlive its tasks.
void watch_instance_run(service& s, const tarq::refc_obj<process>& p, const tarq::fut<int>& run) {
    service* target = &s;
    tarq::start_xtask(
        s.executor(), tarq::start_catch(tarq::inline_executor(), run),
        [target, p](tarq::fut<run_result> result) { on_instance_exit(*target, p, result.get()); });
}

// A failure 3000 ms after the start waits another 7000, while a normal exit after 5000 ms restarts
// at once. An unknown start time, 0, costs the full delay.
int64_t restart_delay_ms(bool failed, uint64_t last_start, int64_t now) {
    const int64_t delay = failed ? restart_after_error_ms : restart_after_exit_ms;
    if (last_start == 0) return delay;
    const int64_t elapsed = now - static_cast<int64_t>(last_start);
    return elapsed < delay ? delay - elapsed : 0;
}

void on_instance_exit(service& s, const tarq::refc_obj<process>& p, const run_result& result) {
    TARQ_CHECK_ON(s.executor());
    const tarq::log_ctx ctx(p->instance_id.c_str());
    // Index 1 holds an exit code and 2 an exception. A nonzero exit code is therefore no failure
    // here and gets the shorter delay.
    const bool failed = result.index() != 1;
    if (failed)
        TARQ_LOG(ctx, "agent error: %1%",
                 std::string(result.index() == 2 ? result.second().what() : "NA"));
    else
        TARQ_LOG(ctx, "agent exited: %1%", result.first());
    const int64_t delay = restart_delay_ms(failed, p->last_start, tarq::relative_time());
    service* target = &s;
    // The running flag is still set while this waits, so a scan in between cannot cut the delay
    // short.
    post_after(s, delay, [target, p] { restart_instance(*target, p); });
}

// The flag must be cleared first, since start_instance ignores a running process.
void restart_instance(service& s, const tarq::refc_obj<process>& p) {
    TARQ_CHECK_ON(s.executor());
    p->running = false;
    start_instance(s, p);
}

// Acts only when the count differs from the last one reported, so repeated scans without changes
// do not restart the countdown.
void notify_instances(service& s) {
    TARQ_CHECK_ON(s.executor());
    const auto n = static_cast<int64_t>(s.instances.size());
    if (n != s.last_notified_count) {
        // The old timer is cancelled before a new countdown can begin, so that two do not run side
        // by side; -1 means that none is pending.
        if (s.idle_timer != -1) {
            try {
                tarq::cancel_task(s.idle_timer);
            } catch (...) {
                tarq::log_dropped(
                    "daemon_service",
                    "only a failing timer table refuses a cancel; its tick may still come");
            }
            s.idle_timer = -1;
        }
        TARQ_LOG(service_log, "notify empty: %1%", n == 0 ? "true" : "false");
        if (n == 0)
            idle_tick(s);
        else
            daemon_service::installation::get().reset_idle();
    }
    s.last_notified_count = n;
}

// Repeats itself at the interval idle_check returns and ends when that is 0 or the check throws.
// The handle is cleared first because the timer it named has fired.
void idle_tick(service& s) {
    TARQ_CHECK_ON(s.executor());
    s.idle_timer = -1;
    uint32_t delay = 0;
    try {
        delay = daemon_service::installation::get().idle_check();
    } catch (...) {
        return;
    }
    if (delay == 0) return;
    service* target = &s;
    // Storing the handle lets notify_instances cancel the tick when an instance appears.
    post_after(
        s, delay, [target] { idle_tick(*target); }, &s.idle_timer);
}

} // namespace daemon_impl
