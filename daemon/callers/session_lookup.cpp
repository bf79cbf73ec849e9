/*
 * Answers which login session a process belongs to, who owns a session and which session is active
 * on seat0, by reading small text files under /proc and /run/systemd. A file that cannot be read
 * yields an empty text, so callers see "no session" or "no owner" instead of an exception. Calls
 * go through one atomic pointer that starts at the built-in reader and can be swapped while other
 * threads look sessions up.
 */
#include "daemon/callers/session_lookup.h"

#include <unistd.h>

#include <atomic>

#include "daemon/callers/proc_readers.h"
#include "daemon/client/safe_id.h"
#include "foundation/base/exception.h"
#include "foundation/fs/stdio_file.h"
#include "foundation/text/strings.h"

namespace daemon_impl {

namespace {

// The audit session id of a process outside any login session.
constexpr std::string_view no_audit_session = "4294967295";
constexpr std::string_view scope_prefix = "/session-";
constexpr std::string_view scope_suffix = ".scope";

// The "NAME=" value of a logind state file, empty when missing.
std::string state_value(const std::string& path, std::string_view name) {
    std::string text;
    try {
        tarq::read_file(text, path);
    } catch (const tarq::exception&) {
        return {};
    }
    // The size test comes first so that the byte after the name exists. With name "UID", the line
    // "UID=1000" gives "1000" while "UIDX=1" is passed over; the first match wins.
    for (const std::string& line : tarq::split_lines(text))
        if (line.size() > name.size() && tarq::starts_with(line, name) && line[name.size()] == '=')
            return line.substr(name.size() + 1);
    return {};
}

std::string read_trimmed(const std::string& path) {
    std::string text;
    try {
        tarq::read_file(text, path);
    } catch (const tarq::exception&) {
        return {};
    }
    tarq::trim(text);
    return text;
}

// logind puts every process of a session into the unit "session-<id>.scope";
// a user cannot move a process into another session's scope.
std::string session_of_cgroup(const std::string& pid) {
    for (const std::string& line : tarq::split_lines(read_trimmed(proc_path(pid, "cgroup")))) {
        const std::size_t end = line.rfind(scope_suffix);
        // Searching backwards from the suffix finds the nearest "/session-" before it:
        // "0::/user.slice/user-1000.slice/session-3.scope" gives "3". A missing suffix makes this
        // search the whole line, so both positions are tested before either is used.
        const std::size_t start = line.rfind(scope_prefix, end);
        if (end == std::string::npos || start == std::string::npos) continue;
        return line.substr(start + scope_prefix.size(), end - start - scope_prefix.size());
    }
    return {};
}

class proc_session_lookup final : public session_lookup {
  public:
    std::string session_of_pid(pid_t pid) override {
        const std::string id = std::to_string(pid);
        // The audit session is the kernel's and cannot be changed by its process.
        std::string session = read_trimmed(proc_path(id, "sessionid"));
        // An unreadable audit file arrives here as an empty text and takes the same fallback as an
        // unset audit session.
        if (session.empty() || session == no_audit_session) session = session_of_cgroup(id);
        return daemon_client::is_safe_id(session) ? session : std::string();
    }

    std::optional<uid_t> owner_of_session(const std::string& session) override {
        // The id becomes the last part of a path, so anything that could name another folder is
        // refused before the path is built.
        if (!daemon_client::is_safe_id(session)) return std::nullopt;
        const std::string uid = state_value("/run/systemd/sessions/" + session, "UID");
        // std::stoul would accept leading blanks and a sign and throws on text without digits,
        // hence the digits-only test before it.
        if (uid.empty() || uid.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        return static_cast<uid_t>(std::stoul(uid));
    }

    std::string console_session() override {
        return state_value("/run/systemd/seats/seat0", "ACTIVE");
    }
};

proc_session_lookup built_in;
std::atomic<session_lookup*> current{&built_in};

} // namespace

session_lookup& session_lookup::instance() {
    return *current.load();
}

session_lookup* session_lookup::set_instance(session_lookup* lookup) {
    // Only the pointer is stored, so the caller keeps ownership and must keep its lookup alive
    // until it is replaced.
    return current.exchange(lookup ? lookup : &built_in);
}

std::map<std::string, std::string> get_instance_flags() {
    const pid_t self = ::getpid();
    return {{"session", session_lookup::instance().session_of_pid(self)},
            {"uid", uid_of_pid(std::to_string(self))},
            {"system", is_root() ? "true" : "false"}};
}

} // namespace daemon_impl
