// Sessions of processes and owners of sessions. The logind layer replaces the
// built-in reader, which takes the kernel's record of a process (its audit
// session, else its logind session scope) and logind's session and seat files.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>

namespace daemon_impl {

class session_lookup {
  public:
    // Empty when the process belongs to no session.
    virtual std::string session_of_pid(pid_t pid) = 0;
    virtual std::optional<uid_t> owner_of_session(const std::string& session) = 0;
    // The session that owns seat0, empty when none.
    virtual std::string console_session() = 0;

    static session_lookup& instance();
    // For tests; returns the previous one. Null restores the built-in reader.
    static session_lookup* set_instance(session_lookup* lookup);

  protected:
    ~session_lookup() = default;
};

// "session", "uid" and "system" ("true" or "false") of this process.
std::map<std::string, std::string> get_instance_flags();

} // namespace daemon_impl
