/*
 * Hands the host the addresses of the live counters and the factory and descriptor functions of
 * the session type, then publishes the destination folder. The host pointer must be set
 * beforehand; without one nothing is registered.
 */
#include "ft_session/plugin/register_plugin.h"

#include "foundation/abi/plugin.h"
#include "foundation/log/log.h"
#include "ft_session/destination/destination_dir.h"
#include "ft_session/plugin/descriptor.h"
#include "ft_session/plugin/object_counters.h"
#include "ft_session/session/file_transfer_session.h"

namespace ft {

namespace {

constexpr tarq::log_ctx register_log("ft::register_plugin");

// The host gets a plain integer pointer, which relies on the atomic having the same size and
// layout as uint32_t.
const uint32_t* cell(const std::atomic<uint32_t>& counter) {
    return reinterpret_cast<const uint32_t*>(&counter);
}

} // namespace

void register_plugin() {
    plugin_abi::host_ifc* host = plugin::host();
    if (!host) return;
    host->register_counter("file_transfer_socket_count", cell(socket_count));
    host->register_counter("file_transfer_options_count", cell(options_count));
    host->register_counter("file_transfer_session_count", cell(session_count));
    host->register_session_type("file_transfer", file_transfer_session::create, get_descriptor);
    host->register_counter("transfer_impl_count", cell(transfer_count));
    // Comes last and keeps its failure local: an exception leaving here would make the plug-in's
    // load report 1, although sessions are already registered.
    try {
        update_desktop_dir();
    } catch (const tarq::exception& e) {
        TARQ_LOG(register_log, "destination folder not published: %1%", e.what());
    }
}

} // namespace ft
