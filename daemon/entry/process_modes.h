// The two long-running modes of a daemon process: the root service and the
// agent of one graphical session.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace daemon_entry {

class process_modes {
  public:
    virtual int32_t main_service() = 0;
    // args: the whole argument list, "--service-agent" first.
    virtual int32_t agent_main(const std::vector<std::string>& args) = 0;

    static process_modes& instance();
    // Returns the previous one; null restores the built-in modes.
    static process_modes* set_instance(process_modes* modes);

  protected:
    ~process_modes() = default;
};

} // namespace daemon_entry
