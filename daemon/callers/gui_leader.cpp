/*
 * Looks up the account for a command and finds the process whose environment represents that
 * user's graphical session. The search takes one snapshot of the process tree from /proc and walks
 * down from a given pid, testing each candidate's environment against the session id and the home
 * folder. Processes may vanish at any moment, so one that can no longer be read is passed over
 * instead of failing the search.
 */
#include "daemon/callers/gui_leader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <sstream>
#include <vector>

#include "daemon/callers/proc_readers.h"
#include "foundation/base/exception.h"
#include "foundation/fs/dir_iterator.h"
#include "foundation/fs/stdio_file.h"
#include "foundation/log/log.h"
#include "foundation/text/strings.h"

namespace daemon_impl {

namespace {

const tarq::log_ctx run_log("run");
const tarq::log_ctx leader_log("find_gui_leader");
constexpr long fallback_record_size = 16384;
constexpr int parent_field = 4;
constexpr int start_time_field = 22;

constexpr const char* session_variables[] = {"DISPLAY",         "XAUTHORITY",
                                             "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS",
                                             "XDG_SESSION_ID",  "XDG_VTNR"};

// Every process's children, oldest first, from one pass over /proc: a
// session of many processes costs one scan, not one per process.
class process_table {
  public:
    process_table() {
        std::map<std::string, std::vector<std::pair<uint64_t, std::string>>> by_parent;
        tarq::dir_iterator proc("/proc");
        for (std::string name = proc.next(); !name.empty(); name = proc.next()) {
            // Only all-digit names are processes; /proc also holds entries such as "meminfo".
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::string parent;
            uint64_t start = 0;
            if (read_stat(name, parent, start)) by_parent[parent].emplace_back(start, name);
        }
        for (auto& [parent, children] : by_parent) {
            // Pairs compare by start time first, which puts the oldest child in front. Equal start
            // times fall back to the pid compared as text, where "100" comes before "99".
            std::sort(children.begin(), children.end());
            for (auto& child : children)
                children_[parent].push_back(std::move(child.second));
        }
    }

    // A pid without children yields a shared empty list, so the reference is valid either way;
    // otherwise it lives as long as the table.
    const std::vector<std::string>& children_of(const std::string& pid) const {
        static const std::vector<std::string> none;
        const auto it = children_.find(pid);
        return it == children_.end() ? none : it->second;
    }

  private:
    // The parent (field 4) and start time (field 22) of /proc/<pid>/stat; the
    // name in field 2 may hold blanks and parentheses, so fields count from
    // its last ')'.
    static bool read_stat(const std::string& pid, std::string& parent, uint64_t& start) {
        std::string text;
        try {
            tarq::read_file(text, proc_path(pid, "stat"));
        } catch (const tarq::exception&) {
            return false; // gone meanwhile
        }
        // For "42 (a) b) S 7 ..." the last ')' leaves " S 7 ...": counting starts at 3 with "S",
        // and field 4 is the parent, 7.
        const std::size_t name_end = text.rfind(')');
        if (name_end == std::string::npos) return false;
        std::istringstream fields(text.substr(name_end + 1));
        std::string field;
        // The count is tested before the read, so after field 22 nothing more is extracted and the
        // stream stays good. A line that ends earlier leaves it failed, and the function returns
        // false.
        for (int n = 3; n <= start_time_field && fields >> field; ++n) {
            if (n == parent_field) parent = field;
            if (n == start_time_field) start = std::strtoull(field.c_str(), nullptr, 10);
        }
        return !parent.empty() && fields;
    }

    std::map<std::string, std::vector<std::string>> children_;
};

enum class verdict { none, skipped, leader };

verdict judge(const std::string& child, const std::string& session, const std::string& home) {
    std::map<std::string, std::string> environment;
    try {
        environment = read_process_environment(child);
    } catch (const tarq::exception&) {
        return verdict::none; // gone, or not ours to read
    }
    // operator[] yields an empty string for a missing name, so an unset variable and an empty one
    // both rule the process out.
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
    // sysconf may answer -1 when the system names no limit; the fallback of 16384 bytes is used
    // then.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size <= 0) size = fallback_record_size;
    // The strings in record_, such as the home folder, point into this buffer. It therefore lives
    // as long as the object, and copying is deleted.
    buffer_.reset(new (std::nothrow) char[static_cast<std::size_t>(size)]);
    if (!buffer_) throw tarq::exception("cannot alloc");
    const int err = ::getpwnam_r(user_name.c_str(), &record_, buffer_.get(),
                                 static_cast<std::size_t>(size), &found_);
    // getpwnam_r returns 0 and a null result for a name that does not exist, and an error number
    // when the lookup itself failed; this tells the two apart.
    if (!found_) throw tarq::exception(err == 0 ? "user not found" : "getpwnam_r error");
    TARQ_LOG(run_log, "have user: %1%,%2% dir: %3%", record_.pw_uid, record_.pw_gid, home());
}

namespace {

// All children of one parent are judged before any of their subtrees. If 10 has the children 20
// and 30, and 20 has the child 40, then with both 30 and 40 fitting the answer is 30. The starting
// pid itself is not judged.
std::string search_below(const process_table& table, const std::string& session,
                         const std::string& home, const std::string& parent_pid) {
    const std::vector<std::string>& children = table.children_of(parent_pid);
    for (const std::string& child : children)
        if (judge(child, session, home) == verdict::leader) return child;
    for (const std::string& child : children)
        if (std::string found = search_below(table, session, home, child); !found.empty())
            return found;
    return {};
}

} // namespace

std::string find_gui_leader(const std::string& session, const run_user& user,
                            const std::string& parent_pid) {
    proc_path(parent_pid, ""); // refuses anything but a pid
    // The temporary table lives until the whole search has returned, so every level works on the
    // same snapshot.
    return search_below(process_table(), session, user.home(), parent_pid);
}

} // namespace daemon_impl
