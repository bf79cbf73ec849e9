// The service's end of one agent connection, as the OS layer hands commands
// to it and the agent registry keeps it.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "daemon/proc/os_proc_cb.h"
#include "foundation/base/refcount.h"

class netbuf;

namespace daemon_impl {

class proxy_service : public tarq::refc_obj_class {
  public:
    // Starts the command in the agent's session under a new command id; its
    // reports reach callback. Null when the agent cannot be reached, after
    // callback got error "agent gone".
    virtual tarq::refc_obj<os_proc_ctrl>
    run_control(const tarq::refc_obj<os_proc_cb>& callback,
                const std::map<std::string, std::string>& options, const std::string& binary,
                const std::vector<std::string>& args) = 0;
    // One message to the agent; false when the connection is closed or broke.
    virtual bool send(const netbuf& packet) = 0;
    // The logind session the acceptor found for the peer.
    virtual const std::string& session() const = 0;
};

// The connection of an accepted socket (owned from here on) of an agent in
// session_id, whose peer runs as uid; its conversation runs as one task of
// the background executor. A connection that says no "hello" within 5 s is
// closed, and one beyond 4 of one uid or 64 in all is closed at once.
void serve_agent_connection(int socket, const std::string& session_id, uid_t uid);

} // namespace daemon_impl
