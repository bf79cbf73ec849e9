/*
 * Wraps the socket's own handle_cmds as a command_handler, so that the socket calls it through the
 * same interface as a replacement given to set_command_handler.
 */
#include "desktop_plugin/session/command_handler.h"

#include "desktop_plugin/session/desktop_socket.h"

namespace desktop {

namespace {

class socket_command_handler final : public command_handler {
  public:
    void handle(desktop_socket& socket, const std::string& name, netbuf& args) override {
        socket.handle_cmds(name, args);
    }
};

} // namespace

tarq::refc_obj<command_handler> make_socket_command_handler() {
    return tarq::make_refc<socket_command_handler>();
}

} // namespace desktop
