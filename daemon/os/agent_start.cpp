/*
 * Starts the session agent of a user by running busctl as that user, asking the session's own bus
 * to start the agent's service. A request is entered in a table on os_queue, and the slow part
 * then runs on the scheduler pool: the plan is built from logind and the session's processes, and
 * busctl is forked from it. The result finds its way back to os_queue, where the table entry is
 * removed before the waiting future is completed. A plan that cannot be built completes it with
 * the exception; otherwise the end of the process callback object does so.
 */
#include "daemon/os/agent_start.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

#include "daemon/callers/gui_leader.h"
#include "daemon/callers/proc_readers.h"
#include "daemon/install/service_installer.h"
#include "daemon/os/os_fs.h"
#include "daemon/os/os_sys.h"
#include "daemon/os/proc_ctrl.h"
#include "foundation/base/exception.h"
#include "foundation/log/log.h"
#include "foundation/task/scheduler_pool.h"
#include "foundation/task/sequence_checker.h"
#include "foundation/task/task.h"

namespace daemon_impl {

namespace {

// Exit statuses of a busctl child that could not get as far as busctl.
constexpr int child_no_stdout = 1;
constexpr int child_no_stdin = 2;
constexpr int child_no_identity = 126;
constexpr int child_no_exec = 127;

// What busctl needs of the session: its bus, and what a bus-started agent
// may want of the display. Everything else of the leader stays behind.
constexpr const char* passed_variables[] = {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "XAUTHORITY",
                                            "XDG_RUNTIME_DIR"};

std::string value_of(const std::map<std::string, std::string>& env, const char* name) {
    const auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
}

// Watches the busctl run for the waiting requests; its end, 500 ms on,
// completes the session's start.
class agnt final : public os_proc_cb {
  public:
    agnt(std::string session, std::string prefix, tarq::fut<bool> done)
        : session_(std::move(session)), prefix_(std::move(prefix)), done_(std::move(done)) {}
    // Completion hangs on destruction, so it happens once, after the last reference is dropped,
    // whether busctl ran, failed or never started.
    ~agnt() override {
        TARQ_LOG(log(), "done");
        // Copied to locals because the lambda runs after this object is gone and must not capture
        // this.
        const std::string session = session_;
        tarq::fut<bool> done = done_;
        const auto complete = [session, done]() mutable {
            pending_agent_starts().erase(session);
            // The value is false however busctl ended; its exit status is only logged in stopped.
            done.set_value(false);
        };
        try {
            post_delayed(os_queue(), agent_connect_grace_ms, complete);
        } catch (...) {
            // Without the timer the waiting requests go on at once.
            try {
                tarq::post_task(log(), os_queue(), complete);
            } catch (...) {
                tarq::log_dropped(
                    "agnt", "a queue that takes no more work belongs to a process that is ending");
            }
        }
    }

    void error(const char* text) override { TARQ_LOG(log(), "err: %1%", std::string(text)); }
    void started(int64_t pid) override { TARQ_LOG(log(), "start: %1%", pid); }
    void stopped(int32_t status) override { TARQ_LOG(log(), "stop: %1%", status); }
    void cout(const std::string& text) override { TARQ_LOG(log(), "cout: %1%", text); }

  private:
    tarq::log_ctx log() const { return tarq::log_ctx("agnt", &prefix_); }

    std::string session_;
    std::string prefix_;
    tarq::fut<bool> done_;
};

// The pointers refer to the strings in items, which must stay alive and unchanged while the result
// is used. The closing null is what execve takes as the end of the list.
std::vector<char*> c_strings(std::vector<std::string>& items) {
    std::vector<char*> out;
    for (std::string& item : items)
        out.push_back(item.data());
    out.push_back(nullptr);
    return out;
}

void close_every_descriptor(int highest) {
    // One call closes the whole range; where the kernel does not offer it, the loop closes
    // descriptors one at a time from highest down.
    if (::syscall(SYS_close_range, 0u, UINT_MAX, 0u) == 0) return;
    for (int fd = highest; fd >= 0; --fd)
        ::close(fd);
}

// Between fork and exec: system calls only.
[[noreturn]] void exec_busctl(const busctl_plan& plan, char* const* argv, char* const* envp,
                              int highest) {
    close_every_descriptor(highest);
    // Groups and gid are changed before the uid, since after giving up root the process may no
    // longer change them. The ids are then read back, and a mismatch ends the child before busctl
    // runs.
    if (::setgroups(plan.groups.size(), plan.groups.data()) != 0 || ::setgid(plan.gid) != 0 ||
        ::setuid(plan.uid) != 0 || ::getuid() != plan.uid || ::geteuid() != plan.uid)
        ::_exit(child_no_identity);
    // With everything closed, this open gets descriptor 0, which is copied to 1 and 2 and stays
    // open because it is not above 2. The open for reading then gets 3, replaces 0 and is closed.
    const int out = ::open("/dev/null", O_WRONLY);
    if (out < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(out, STDERR_FILENO) < 0)
        ::_exit(child_no_stdout);
    if (out > STDERR_FILENO) ::close(out);
    const int in = ::open("/dev/null", O_RDONLY);
    if (in < 0 || ::dup2(in, STDIN_FILENO) < 0) ::_exit(child_no_stdin);
    if (in > STDERR_FILENO) ::close(in);
    ::execve(busctl_path, argv, envp);
    ::_exit(child_no_exec);
}

// The argument and environment arrays are built before the fork, because a child of a
// multithreaded process must not allocate: another thread may have held the allocator's lock.
pid_t spawn_busctl(const busctl_plan& plan) {
    std::vector<std::string> words = plan.args;
    words.insert(words.begin(), busctl_path);
    std::vector<std::string> env = plan.env;
    const std::vector<char*> argv = c_strings(words);
    const std::vector<char*> envp = c_strings(env);
    const long open_max = ::sysconf(_SC_OPEN_MAX);
    // A limit of 1024 gives 1023 as the highest descriptor; an unknown or oversized limit falls
    // back to 1023 too.
    const int highest = open_max > 0 && open_max < INT_MAX ? static_cast<int>(open_max) - 1 : 1023;
    const pid_t pid = ::fork();
    // The child does not come back from this call, so the code below runs only in the parent.
    if (pid == 0) exec_busctl(plan, argv.data(), envp.data(), highest);
    if (pid < 0) throw tarq::exception("fork failed");
    return pid;
}

// When the array is too small, getgrouplist returns a negative value and sets count to the number
// needed. A user in 20 groups fails at 16, and the second call with 20 succeeds; a user in 3 ends
// with the array cut to 3.
std::vector<gid_t> groups_of(const std::string& user, gid_t gid) {
    int count = 16;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    while (::getgrouplist(user.c_str(), gid, groups.data(), &count) < 0)
        groups.resize(static_cast<std::size_t>(count));
    groups.resize(static_cast<std::size_t>(count));
    return groups;
}

// Does not pass failures on: they are logged and reported through control, so the caller's task
// ends normally.
void run_busctl(const busctl_plan& plan, const tarq::refc_obj<proc_ctrl>& control,
                const std::string& session) {
    const tarq::log_ctx log("direct", &control->name());
    try {
        if (!is_runnable(busctl_path)) throw tarq::exception("executable not found");
        const pid_t pid = spawn_busctl(plan);
        TARQ_LOG(log, "have pid : %1%", pid);
        control->report_session(session);
        control->report_started(pid);
        control->watch_child(pid);
    } catch (const tarq::exception& e) {
        TARQ_LOG(log, "error: %1%", e.message());
        control->report_error("cannot start executable");
    } catch (...) {
        TARQ_LOG(log, "error: NA");
        control->report_error("cannot start executable");
    }
}

} // namespace

// Runs off os_queue and throws when the leader or a usable GUI process is missing, so a plan that
// is returned is filled in completely.
busctl_plan make_busctl_plan(const session_desc& session, const tarq::log_ctx& log) {
    const run_user user(session.user);
    const uint32_t leader = sdbus_helper::instance().get_leader({session.id, session.path});
    if (leader == 0) throw tarq::exception("cannot find leader");
    TARQ_LOG(log, "session leader: %1%", leader);
    const std::string gui = find_gui_leader(session.id, user, std::to_string(leader));
    if (gui.empty()) throw tarq::exception("cannot find gui leader");
    // The environment is taken only from a process of the session's own user.
    if (uid_of_pid(gui) != std::to_string(user.record().pw_uid)) {
        TARQ_LOG(log, "gui leader of another user: %1%", gui);
        throw tarq::exception("cannot find gui leader");
    }
    TARQ_LOG(log, "gui leader: %1%", gui);
    const std::map<std::string, std::string> leader_env = read_process_environment(gui);

    busctl_plan plan;
    plan.user = session.user;
    plan.uid = user.record().pw_uid;
    plan.gid = user.record().pw_gid;
    plan.groups = groups_of(plan.user, plan.gid);
    // Calls StartServiceByName on the session bus; "su" is the signature of its two arguments, the
    // service name and the flags, here 0.
    plan.args = {"--address=" + value_of(leader_env, "DBUS_SESSION_BUS_ADDRESS"),
                 "call",
                 "org.freedesktop.DBus",
                 "/org/freedesktop/DBus",
                 "org.freedesktop.DBus",
                 "StartServiceByName",
                 "su",
                 daemon_service::dbus_service_name(),
                 "0"};
    std::map<std::string, std::string> env;
    for (const char* name : passed_variables)
        if (std::string value = value_of(leader_env, name); !value.empty()) env[name] = value;
    // Set after the leader's variables are copied, and not taken from the leader's environment.
    env["HOME"] = user.home();
    env["PATH"] = busctl_search_path;
    for (const auto& [name, value] : env)
        plan.env.push_back(name + "=" + value);
    return plan;
}

std::map<std::string, tarq::fut<bool>>& pending_agent_starts() {
    // The table has no lock; being used on os_queue alone is what protects it.
    TARQ_CHECK_ON(os_queue());
    // Allocated and never freed, so tasks that still run while the process exits find a live
    // table.
    static auto* const table = new std::map<std::string, tarq::fut<bool>>;
    return *table;
}

// Returns at once with a future that shares its result with the copies held by the table and the
// task. Calling it again for the same session replaces the table entry.
tarq::fut<bool> start_session_agent(const session_desc& session, const std::string* requester) {
    TARQ_CHECK_ON(os_queue());
    const std::string prefix = requester ? *requester : std::string();
    TARQ_LOG(tarq::log_ctx("run", &prefix), "starting agent in: %1%", session.id);
    tarq::fut<bool> done;
    // Entered before the task is posted, so the entry exists by the time a completion removes it.
    pending_agent_starts()[session.id] = done;
    // The plan reads logind and the session's processes, which may take long
    // for a large session: not on os_queue, which every user's starts share.
    tarq::post_task(tarq::log_ctx("run", &prefix), tarq::scheduler_pool(), [session, prefix, done] {
        const tarq::log_ctx log("run", &prefix);
        busctl_plan plan;
        try {
            plan = make_busctl_plan(session, log);
        } catch (const tarq::exception& e) {
            TARQ_LOG(log, "error: %1%", e.message());
            const tarq::exception failure = e;
            // Posted back because the table may be touched only on os_queue.
            tarq::post_task(log, os_queue(), [session, done, failure]() mutable {
                pending_agent_starts().erase(session.id);
                done.set_exception(failure);
            });
            return;
        }
        // The callback object gets its own copy of done and completes it when it is destroyed, so
        // nothing more is set here after a successful plan.
        const tarq::refc_obj<proc_ctrl> control(
            new proc_ctrl(tarq::refc_obj<os_proc_cb>(new agnt(session.id, prefix, done))));
        run_busctl(plan, control, session.id);
    });
    return done;
}

} // namespace daemon_impl
