#include "daemon/entry/process_modes.h"

#include <atomic>

#include "daemon/entry/exit_status.h"
#include "daemon/service/service.h"
#include "foundation/log/log.h"

namespace daemon_entry {

namespace {

const tarq::log_ctx daemon_log("daemon");

class built_in_modes final : public process_modes {
  public:
    int32_t main_service() override { return daemon_service::main_service(); }
    int32_t agent_main(const std::vector<std::string>&) override {
        TARQ_LOG(daemon_log, "agent mode is not available in this build");
        return daemon_exit::mode_not_built;
    }
};

built_in_modes built_in;
std::atomic<process_modes*> current{&built_in};

} // namespace

process_modes& process_modes::instance() {
    return *current.load();
}

process_modes* process_modes::set_instance(process_modes* modes) {
    return current.exchange(modes ? modes : &built_in);
}

} // namespace daemon_entry
