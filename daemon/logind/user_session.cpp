// Which graphical session a process or its user works in, as logind tells it.
#include <cstdlib>

#include "daemon/callers/proc_readers.h"
#include "daemon/logind/sdbus_helper.h"
#include "foundation/base/exception.h"
#include "foundation/log/log.h"

namespace daemon_impl {

namespace {

const tarq::log_ctx sdbus_log("sdbus");
const tarq::log_ctx systemd_log("systemd");

// Texts that sd-login hands over to the caller.
struct owned_text {
    char* text = nullptr;
    ~owned_text() { std::free(text); }
    std::string str() const { return text ? text : ""; }
};

// The list ends with a null pointer. Each string is freed first, then the array that holds them.
struct owned_list {
    char** items = nullptr;
    ~owned_list() {
        if (!items) return;
        for (char** item = items; *item; ++item)
            std::free(*item);
        std::free(items);
    }
};

// Asks for all the user's sessions, not just active ones, and filters by type and state here. The
// last match wins: with "2" online x11, "5" active x11 and "7" on a tty, the result is "5". Empty
// when the query fails or nothing matches.
std::string last_x11_session_of_uid(sdbus_helper& sd, uid_t uid) {
    owned_list sessions;
    const int count = sd.functions().sd_uid_get_sessions(uid, 0, &sessions.items);
    if (count < 0) {
        TARQ_LOG(systemd_log, "cannot get sessions %1% err: %2%", static_cast<unsigned>(uid),
                 count);
        return {};
    }
    std::string candidate;
    for (int i = 0; i < count && sessions.items && sessions.items[i]; ++i) {
        const std::string id = sessions.items[i];
        // A session that has ended since the list was made fails this query or the state query and
        // is passed over.
        if (!is_x11_session(sd, id)) continue;
        owned_text state;
        const int rc = sd.functions().sd_session_get_state(id.c_str(), &state.text);
        if (rc < 0) {
            TARQ_LOG(systemd_log, "cannot get session %1% state: %2%", id, rc);
            continue;
        }
        if (state.str() == "active" || state.str() == "online") candidate = id;
    }
    TARQ_LOG(systemd_log, "user %1% has sessions %2%", static_cast<unsigned>(uid), candidate);
    return candidate;
}

// An absent variable and an empty one look the same to the caller.
std::string value_of(const std::map<std::string, std::string>& env, const char* name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
}

} // namespace

// A failed query counts as not x11, so callers skip the session instead of failing.
bool is_x11_session(sdbus_helper& sd, const std::string& session_id) {
    owned_text type;
    const int rc = sd.functions().sd_session_get_type(session_id.c_str(), &type.text);
    if (rc < 0) {
        TARQ_LOG(systemd_log, "cannot get session %1% type: %2%", session_id, rc);
        return false;
    }
    if (type.str() == "x11") return true;
    TARQ_LOG(systemd_log, "unknown session %1% type: %2%", session_id, type.str());
    return false;
}

namespace {

// The return value says whether logind answered; on false, session is left as it was.
bool own_session_of_pid(sdbus_helper& sd, pid_t pid, std::string& session) {
    owned_text own;
    const int rc = sd.functions().sd_pid_get_session(pid, &own.text);
    if (rc >= 0) {
        session = own.str();
        return true;
    }
    TARQ_LOG(sdbus_log, "sd_pid_get_session error: %1% pid: %2%", rc, static_cast<int>(pid));
    return false;
}

} // namespace

// The process's own session is returned whatever its type; the X11 filter applies only to the
// fallback by uid. The result may be empty.
std::string logind_session_of(sdbus_helper& sd, pid_t pid, uid_t uid) {
    std::string session;
    if (own_session_of_pid(sd, pid, session)) return session;
    return last_x11_session_of_uid(sd, uid);
}

// Sources are tried from the most to the least direct. Callers have to expect two kinds of
// failure: an empty string when the uid cannot be read, and an exception when no source yields a
// session.
std::string find_user_session(sdbus_helper& sd, pid_t pid) {
    std::string session;
    if (own_session_of_pid(sd, pid, session)) return session;

    const std::string pid_text = std::to_string(pid);
    const std::string uid = uid_of_pid(pid_text);
    if (uid.empty()) {
        TARQ_LOG(sdbus_log, "invalid uid from pid");
        return {};
    }
    if (std::string found = last_x11_session_of_uid(sd, static_cast<uid_t>(std::stoul(uid)));
        !found.empty())
        return found;

    // A process started outside logind may still carry its session's variables.
    const auto env = read_process_environment(pid_text);
    const std::string id = value_of(env, "XDG_SESSION_ID");
    // The variables alone do not decide: logind must also report the named session as x11.
    if (!id.empty() && !value_of(env, "DISPLAY").empty() && !value_of(env, "XAUTHORITY").empty() &&
        value_of(env, "XDG_SESSION_TYPE") == "x11" && is_x11_session(sd, id))
        return id;
    throw tarq::exception();
}

// Uses the process-wide object, so the first call may load the library and throw if that fails.
std::string session_of_pid(pid_t pid) {
    return find_user_session(sdbus_helper::instance(), pid);
}

} // namespace daemon_impl
