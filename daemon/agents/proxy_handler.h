// The two ends of the agent channel: the service's acceptor, which checks
// every connecting agent against logind before it talks to it, and the
// agent's servant, which talks only to a service running as root.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "foundation/base/refcount.h"

namespace daemon_impl {

class proxy_state;

class proxy_handler : public tarq::refc_obj_class {
  public:
    // Runs until stop or the end of the conversation.
    virtual void run() = 0;
    // Wakes run and waits at most 3,000 ms for it to end; whether it did.
    virtual bool stop() = 0;
};

class proxy_handler_console : public proxy_handler {
  public:
    // At most 5,000 ms until "hello" went out or run ended.
    virtual void wait_started() = 0;
    // Tells the service whether this session is the console; "cannot send".
    virtual void console(bool enabled) = 0;
};

// Hands listener to the agent registry and listens on agent_socket_path().
tarq::refc_obj<proxy_handler> make_acceptor(proxy_state& listener);
// Connects to the service for the agent of session_id; a failure propagates.
tarq::refc_obj<proxy_handler_console> make_servant(const std::string& session_id);

// What the acceptor asks logind about a connecting peer, never the peer itself.
class agent_sessions {
  public:
    // The logind session of process pid of user uid: the session logind
    // files the process under, else the user's last active or online X11
    // session. Empty when none; the process's environment is not consulted.
    virtual std::string session_of_peer(pid_t pid, uid_t uid) = 0;
    virtual std::optional<uid_t> owner_of_session(const std::string& session) = 0;

    static agent_sessions& instance();
    // For tests; returns the previous one. Null restores the logind one.
    static agent_sessions* set_instance(agent_sessions* sessions);

  protected:
    ~agent_sessions() = default;
};

} // namespace daemon_impl
