// ft_file::file_ops: the file manager of one socket. Its host callback
// object answers the file manager view's named requests on the session's
// state node: local commands, the same commands on the peer (".remote"),
// permission changes and the audit history. The socket hands it every "rpc"
// command from the peer.
#pragma once

#include <string>

#include "foundation/abi/plugin.h"
#include "foundation/base/refcount.h"
#include "foundation/task/fut.h"
#include "ft_session/file_manager/callback_handler.h"

class netbuf;

namespace ft {
class transfer_session;
}

namespace ft_file {

class file_ops : public tarq::refc_obj_class {
  public:
    class options_state_callback;

    // Subscribes the request names on the session's state node.
    static tarq::refc_obj<file_ops>
    alloc_file_ops(const tarq::refc_obj<ft::transfer_session>& session,
                   const tarq::refc_obj<ft_common::v4_ifc>& service);
    ~file_ops() override;

    // The rest of a received "rpc" command.
    virtual void on_rpc(netbuf& packet);
    [[noreturn]] virtual void unsupported_callback_ex();
    // Unsubscribes every name; the handler lives on while calls hold it.
    virtual void close();

    static tarq::fut<zarnjson::element> handle_callback_ex(const handler_ref& handler,
                                                           const std::string& name,
                                                           const zarnjson::element& payload);
    // The names the host's file manager view may request, in subscription order.
    static const std::vector<std::string>& request_names();

    handler_ref handler() const;

  private:
    file_ops() = default;
    tarq::refc_obj<options_state_callback> callback_;
};

class file_ops::options_state_callback final : public plugin::state_callback_proxy {
  public:
    options_state_callback(plugin_abi::host_state_node* node, const handler_ref& handler);
    // The synchronous form answers nothing.
    zarnjson::element handle(const std::string&, const zarnjson::element&) override {
        return zarnjson::element();
    }
    tarq::fut<zarnjson::element> call_async(const std::string& name,
                                            const zarnjson::element& payload) override;
    const handler_ref& handler() const { return handler_; }

  private:
    handler_ref handler_;
};

} // namespace ft_file
