/*
 * Routes the two process modes through one replaceable object: instance() gives the built-in pair
 * of entry functions until set_instance swaps in another.
 */
#include "daemon/entry/process_modes.h"

#include <atomic>

#include "daemon/agents/agent_main.h"
#include "daemon/service/service.h"

namespace daemon_entry {

namespace {

class built_in_modes final : public process_modes {
  public:
    int32_t main_service() override { return daemon_service::main_service(); }
    int32_t agent_main(const std::vector<std::string>&) override {
        return daemon_impl::agent_main();
    }
};

built_in_modes built_in;
std::atomic<process_modes*> current{&built_in};

} // namespace

process_modes& process_modes::instance() {
    return *current.load();
}

process_modes* process_modes::set_instance(process_modes* modes) {
    // Nothing here deletes modes, so the caller must keep it alive while it is current.
    return current.exchange(modes ? modes : &built_in);
}

} // namespace daemon_entry
