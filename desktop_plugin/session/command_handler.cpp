#include "desktop_plugin/session/command_handler.h"

#include "foundation/log/log.h"

namespace desktop {

namespace {

constexpr tarq::log_ctx command_log("desktop");

class logging_command_handler final : public command_handler {
  public:
    void handle(desktop_socket&, const std::string& name, netbuf&) override {
        TARQ_LOG(command_log, "command: %1%", name);
    }
};

} // namespace

tarq::refc_obj<command_handler> make_logging_command_handler() {
    return tarq::make_refc<logging_command_handler>();
}

} // namespace desktop
