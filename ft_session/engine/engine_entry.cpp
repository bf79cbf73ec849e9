#include "ft_session/engine/engine_entry.h"

#include "foundation/base/exception.h"
#include "foundation/log/log.h"

namespace ft_impl {

namespace {
constexpr tarq::log_ctx engine_log("ft_engine");
}

void on_socket_packet(const netbuf&, const tarq::refc_obj<ft::transfer_session>&) {
    // Until the engine exists nothing is a transfer packet.
    throw tarq::exception("not a transfer packet");
}

void start_send(const tarq::refc_obj<ft::transfer_session>&, const send_request& request) {
    TARQ_LOG(engine_log, "send of %1% files refused: no transfer engine", request.files.size());
}

} // namespace ft_impl
