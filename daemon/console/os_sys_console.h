// The console monitor: commands started with the option "session_switch" run
// only in the session that owns seat0. When the console moves, those of every
// other session are terminated; one that starts outside the console is
// terminated at once. Restarting them is the service's business.
#pragma once

#include <map>
#include <string>

#include "daemon/proc/os_proc_cb.h"
#include "foundation/task/fut.h"

namespace daemon_impl {

class os_sys_console {
  public:
    // Completes with the next console session id; console gets the current one.
    virtual tarq::fut<std::string> get_console(std::string& console) = 0;
    // False while no console is known.
    virtual bool is_console(const std::string& session_id) = 0;
    virtual void set_console(const std::string& session_id) = 0;
    // With a non-empty "session_switch" option, replaces callbacks by a
    // watching wrapper around them; the caller hands the wrapper on.
    virtual void monitor(const std::map<std::string, std::string>& options,
                         const tarq::refc_obj<os_proc_ctrl>& control,
                         tarq::refc_obj<os_proc_cb>& callbacks) = 0;

    static os_sys_console& instance();

  protected:
    ~os_sys_console() = default;
};

} // namespace daemon_impl
