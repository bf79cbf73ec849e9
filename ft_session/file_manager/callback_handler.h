// callback_handler: the remote file manager of one connection. It owns the
// table of calls this side made to the peer, the serial executor on which
// every file-system command of the connection runs (the peer's and the local
// host's, one at a time in arrival order) and the state of the consent
// question to the local user. The functions below read and write the "rpc"
// frames of the "ioctl" command channel.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/base/mutex.h"
#include "foundation/base/refcount.h"
#include "foundation/base/svar2.h"
#include "foundation/task/fut.h"
#include "foundation/task/serial_executor.h"
#include "ft_session/file_manager/rpc_call.h"

class netbuf;

namespace zarnjson {
class element;
}
namespace ft_common {
class v4_ifc;
}
namespace ft_audit {
class audit_ifc;
class audit_request;
} // namespace ft_audit

namespace ft_file {
// A command's outcome: its result, or its failure.
using element_result = tarq::svar2<zarnjson::element, tarq::exception>;
} // namespace ft_file

class callback_handler final : public tarq::refc_obj_class {
  public:
    // Fails when the host offers no scheduler pool for the executor.
    callback_handler(const tarq::refc_obj<ft_common::v4_ifc>& service,
                     const tarq::refc_obj<ft_audit::audit_ifc>& audit,
                     int64_t call_timeout_ms = tarq::rpc_call::default_timeout_ms);
    ~callback_handler() override;

    ft_common::v4_ifc& service() const { return *service_.get(); }
    // Null once the session has let go of its audit object.
    ft_audit::audit_ifc* audit() const { return audit_.raw(); }
    tarq::executor_pair executor() { return executor_->pair(); }
    tarq::rpc_call& calls() { return calls_; }

    // The audit request's finish of result, sent to the peer as a successful reply.
    void finish_and_reply(const tarq::refc_obj<ft_audit::audit_request>& request, uint64_t call_id,
                          const ft_file::element_result& result);

    // The consent question every gated request waits on. started: a new
    // question must be asked for it (none was yet, or force and the last one
    // is answered); otherwise the current one is joined, pending or answered.
    tarq::fut<bool> consent_question(bool force, bool& started);
    // A question that could not be asked: the next request asks again.
    void consent_not_asked(const tarq::fut<bool>& question);

  private:
    tarq::refc_obj<ft_common::v4_ifc> service_;
    tarq::refc_obj<ft_audit::audit_ifc> audit_;
    tarq::rec_mutex mutex_;
    std::unique_ptr<tarq::serial_executor> executor_;
    tarq::rpc_call calls_;         // after mutex_: its destructor still takes it
    tarq::fut<bool> consent_;      // under mutex_
    bool consent_started_ = false; // under mutex_
};

namespace ft_file {

using handler_ref = tarq::refc_obj<callback_handler>;

// A request to the peer; the future carries its decoded result.
tarq::fut<zarnjson::element> send_rpc_request(const handler_ref& handler, const std::string& method,
                                              const zarnjson::element& argument);
void send_rpc_response(const handler_ref& handler, uint64_t call_id, const element_result& result);
// Adds "rpc" and "ioctl" and sends; false when the packet could not be sent.
bool send_rpc_frame(const handler_ref& handler, netbuf& packet);
// The rest of a received "rpc" command; an unreadable frame throws.
void on_rpc_frame(const handler_ref& handler, netbuf& packet);
zarnjson::element decode_rpc_reply(const tarq::svar2<netbuf, tarq::exception>& reply);

} // namespace ft_file
