// The service's side of its session agents' connections, as the agent proxy
// starts and stops it. Until the agent channel is built the built-in acceptor
// only logs.
#pragma once

#include <string>

#include "foundation/base/refcount.h"

namespace daemon_impl {

// Told which sessions have an agent.
class agent_listener {
  public:
    virtual void agent_changed(const std::string& session, bool present) = 0;
    virtual std::string active_session() = 0;

  protected:
    ~agent_listener() = default;
};

class agent_acceptor : public tarq::refc_obj_class {
  public:
    // Serves agent connections until stop; runs as a task of its own.
    virtual void accept_loop() = 0;
    virtual void stop() = 0;
};

using agent_acceptor_factory = tarq::refc_obj<agent_acceptor> (*)(agent_listener& listener);

tarq::refc_obj<agent_acceptor> make_agent_acceptor(agent_listener& listener);
// Null restores the built-in one.
void set_agent_acceptor_factory(agent_acceptor_factory factory);

} // namespace daemon_impl
