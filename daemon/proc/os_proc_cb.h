// How every process the daemon starts reports back, and how it is stopped.
// Exit statuses everywhere: the exit code, or minus the signal that ended it;
// a SIGKILL that the daemon itself sent reports 0, any other one -9.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/base/refcount.h"

namespace daemon_impl {

// Called on whatever thread the run reports from; the order is starting,
// optionally session, started, any number of cout, then stopped or error.
class os_proc_cb : public tarq::refc_obj_class {
  public:
    virtual void starting() {}
    virtual void error(const char* text) = 0;
    virtual void session(const std::string&) {}
    virtual void started(int64_t pid) = 0;
    virtual void stopped(int32_t status) = 0;
    virtual void cout(const std::string&) {}
};

// Only ever called; nothing waits on it.
class os_proc_ctrl : public tarq::refc_obj_class {
  public:
    virtual void terminate() = 0;
};

// The synchronous reports of run_process_sync, owned by its caller.
class simple_proc {
  public:
    virtual void started(int64_t pid) = 0;
    virtual void cout(const std::string& chunk) = 0;
    virtual void stopped(int status) = 0;

  protected:
    ~simple_proc() = default;
};

} // namespace daemon_impl
