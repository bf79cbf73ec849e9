#include "daemon/callers/gui_leader.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "daemon/callers/proc_readers.h"
#include "foundation/base/exception.h"
#include "foundation/log/log.h"
#include "foundation/process/system_info.h"
#include "foundation/text/strings.h"

namespace daemon_impl {

namespace {

const tarq::log_ctx run_log("run");
const tarq::log_ctx leader_log("find_gui_leader");
constexpr long fallback_record_size = 16384;

constexpr const char* session_variables[] = {"DISPLAY",         "XAUTHORITY",
                                             "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS",
                                             "XDG_SESSION_ID",  "XDG_VTNR"};

std::vector<std::string> children_oldest_first(const std::string& parent_pid) {
    // proc_path refuses anything but digits, so the pid is safe on a shell line.
    proc_path(parent_pid, "");
    std::vector<std::string> children;
    for (std::string line : tarq::split_lines(
             tarq::popen_read("ps --no-headers -o pid --sort=start_time --ppid " + parent_pid))) {
        tarq::trim(line);
        if (!line.empty()) children.push_back(std::move(line));
    }
    return children;
}

enum class verdict { none, skipped, leader };

verdict judge(const std::string& child, const std::string& session, const std::string& home) {
    std::map<std::string, std::string> environment;
    try {
        environment = read_process_environment(child);
    } catch (const tarq::exception&) {
        return verdict::none; // gone, or not ours to read
    }
    for (const char* name : session_variables)
        if (environment[name].empty()) return verdict::none;
    if (environment["XDG_SESSION_ID"] != session) {
        TARQ_LOG(leader_log, "skip session: %1%", child);
        return verdict::skipped;
    }
    if (environment["HOME"] == home) return verdict::leader;
    TARQ_LOG(leader_log, "skip home: %1%", child);
    return verdict::skipped;
}

} // namespace

run_user::run_user(const std::string& user_name) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size <= 0) size = fallback_record_size;
    buffer_.reset(new (std::nothrow) char[static_cast<std::size_t>(size)]);
    if (!buffer_) throw tarq::exception("cannot alloc");
    const int err = ::getpwnam_r(user_name.c_str(), &record_, buffer_.get(),
                                 static_cast<std::size_t>(size), &found_);
    if (!found_) throw tarq::exception(err == 0 ? "user not found" : "getpwnam_r error");
    TARQ_LOG(run_log, "have user: %1%,%2% dir: %3%", record_.pw_uid, record_.pw_gid, home());
}

std::string find_gui_leader(const std::string& session, const run_user& user,
                            const std::string& parent_pid) {
    const std::vector<std::string> children = children_oldest_first(parent_pid);
    const std::string home = user.home();
    for (const std::string& child : children)
        if (judge(child, session, home) == verdict::leader) return child;
    for (const std::string& child : children)
        if (std::string found = find_gui_leader(session, user, child); !found.empty()) return found;
    return {};
}

} // namespace daemon_impl
