/*
 * Makes agent acceptors through a replaceable function pointer, which starts out as the built-in
 * factory, whose acceptor logs one line and returns from its loop at once.
 */
#include "daemon/service/agent_acceptor.h"

#include <atomic>

#include "foundation/log/log.h"

namespace daemon_impl {

namespace {

const tarq::log_ctx agent_log("agent");

class unbuilt_acceptor final : public agent_acceptor {
  public:
    void accept_loop() override {
        TARQ_LOG(agent_log, "agent connections are not available in this build");
    }
    void stop() override {}
};

tarq::refc_obj<agent_acceptor> make_unbuilt(agent_listener&) {
    return tarq::make_refc<unbuilt_acceptor>();
}

// Atomic, so one thread may replace it while another makes an acceptor.
std::atomic<agent_acceptor_factory> factory{&make_unbuilt};

} // namespace

tarq::refc_obj<agent_acceptor> make_agent_acceptor(agent_listener& listener) {
    return factory.load()(listener);
}

void set_agent_acceptor_factory(agent_acceptor_factory f) {
    factory.store(f ? f : &make_unbuilt);
}

} // namespace daemon_impl
