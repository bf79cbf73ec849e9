// Which connected agent serves which logind session, and which session is the
// console: the one whose agent runs commands that ask for "console" (or no
// session). Two forms, chosen at each call by the flag "2021-07-23 LIB-1193
// decide on console session on unix": the simple one keeps the sessions whose
// agents claim the console; the timed one stamps the agents and re-checks the
// console shortly after every change.
//
// An agent's claim is only a hint: whenever the listener (logind's view of
// seat0) names an active session, that session is the console, and an agent
// claiming it for another session changes nothing. Claims decide only while
// logind names none.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/base/refcount.h"

namespace daemon_impl {

class proxy_service;

// Told of agents coming and going; asked which session logind has active on
// seat0 (empty when it cannot say).
class proxy_state {
  public:
    virtual void agent_changed(const std::string& session, bool present) = 0;
    virtual std::string active_session() = 0;

  protected:
    ~proxy_state() = default;
};

class agent_registry {
  public:
    virtual ~agent_registry() = default;

    // After a valid "hello"; returns the connection of the same session it
    // displaced, null when none.
    virtual tarq::refc_obj<proxy_service>
    register_agent(const tarq::refc_obj<proxy_service>& c) = 0;
    // At the end of a conversation; a displaced connection changes nothing.
    virtual void unregister_agent(const tarq::refc_obj<proxy_service>& c) = 0;
    // A "console" report; ignored unless c is the registered agent of its session.
    virtual void agent_console(const tarq::refc_obj<proxy_service>& c, bool enabled) = 0;
    // The agent of session; "" and "console" ask for the console's agent.
    virtual tarq::refc_obj<proxy_service> find_agent(const std::string& session) = 0;

    virtual void set_listener(proxy_state* listener);

    // The process-wide registry of the form the flag picks now.
    static agent_registry& current();

  protected:
    proxy_state* listener();

  private:
    std::atomic<proxy_state*> listener_{nullptr};
};

// Hands the listener to the process-wide registries of both forms.
void set_registry_listener(proxy_state* listener);

// announce: told each new console session (the console monitor's set_console
// for the process-wide ones); called outside the registry's lock.
using console_announce = std::function<void(const std::string& session)>;
std::unique_ptr<agent_registry> make_simple_registry(console_announce announce);
// check_delay_ms: from a change to the console check, on a serial executor of its own.
std::unique_ptr<agent_registry> make_timed_registry(console_announce announce,
                                                    int64_t check_delay_ms);

} // namespace daemon_impl
