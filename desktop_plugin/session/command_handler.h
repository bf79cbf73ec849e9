// desktop::command_handler: what the desktop socket does with a command
// from the peer, once its name is popped. The handler knows meanings; the
// socket only takes the command off its channel.
#pragma once

#include <string>

#include "foundation/base/refcount.h"

class netbuf;
class desktop_socket;

namespace desktop {

class command_handler : public tarq::refc_obj_class {
  public:
    // args: the packet without its name; the arguments pop in reverse push order.
    virtual void handle(desktop_socket& socket, const std::string& name, netbuf& args) = 0;
};

// The socket's own handling (desktop_socket::handle_cmds); tests put recorders in its place.
tarq::refc_obj<command_handler> make_socket_command_handler();

} // namespace desktop
