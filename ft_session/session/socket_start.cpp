// What the socket does when the host starts it: the connect-time values of
// the host ("limit", "location", "transfer", "sync"), the permissions, and
// the capabilities announced to the peer.
#include "foundation/abi/plugin.h"
#include "foundation/fs/file_system.h"
#include "foundation/io/netbuf.h"
#include "foundation/io/packet.h"
#include "foundation/log/log.h"
#include "foundation/text/strings.h"
#include "ft_engine/engine_entry.h"
#include "ft_engine/engine_flags.h"
#include "ft_session/audit/audit.h"
#include "ft_session/destination/destination_dir.h"
#include "ft_session/session/file_transfer_socket.h"
#include "ft_session/session/ioctl.h"
#include "ft_session/session/socket_flags.h"
#include "ft_session/session/transfer_session.h"

namespace {

constexpr tarq::log_ctx start_log("ft_start");
constexpr const char* command_line_key = "app_on.connect.file_transfer";
constexpr const char* desktop_word = "Desktop";

// A missing key and a key with an empty value both give "", so a caller that must tell them apart
// asks the map's count().
std::string value_of(const plugin::state::string_map& map, const char* key) {
    auto it = map.find(key);
    return it == map.end() ? std::string() : it->second;
}

// "Desktop" is the local desktop folder; the result is canonical.
std::string resolve_location(std::string location) {
    // The comparison is exact and case-sensitive: "desktop" would be expanded as an ordinary file
    // name.
    if (location == desktop_word) location = ft::desktop_dir();
    return tarq::expand_filename(location);
}

// The local reference keeps the audit object alive during the call; after shutdown() audit() is
// null and the level reads as 0.
int64_t audit_level_of(ft::transfer_session& session) {
    auto audit = session.audit();
    return audit ? audit->level() : 0;
}

} // namespace

// Reads s.caps and the audit level at the moment of the call, so a permission changed later is not
// in the packets. Each command leaves in a packet of its own.
void file_transfer_socket::announce_capabilities() {
    using namespace ft::flags;
    ft::transfer_session& s = *session_;
    for (const char* name : {"zip_on", "use_options", "can_show_send_dialog", "pre_shutdown"})
        ft::send_ioctl(s, name);
    if (ft_impl::flags::destination_and_status.enabled()) ft::send_ioctl(s, "has_rpc");
    if (feedback_when_disabled.enabled()) {
        netbuf args;
        // The push order is part of the protocol: the receiver pops from the end, so send_disabled
        // comes off before recv_disabled. Both travel as "disabled", the opposite sense of the
        // permissions.* values start() writes.
        netbuf_packet::push_bool(args, s.caps.recv_disabled);
        netbuf_packet::push_bool(args, s.caps.send_disabled);
        ft::send_ioctl(s, "permissions", args);
    }
    if (audit_level_on_client.enabled()) {
        netbuf args;
        netbuf_packet::push_int64(args, audit_level_of(s));
        ft::send_ioctl(s, "audit_level", args);
    }
    if (ft_impl::flags::names_with_slashes.enabled()) ft::send_ioctl(s, "has_rpc_v2");
}

void file_transfer_socket::connected() {
    try {
        // A throw abandons the remaining start steps, but those already done stay: a node value
        // set or a command sent is not undone.
        start();
    } catch (const tarq::exception& e) {
        TARQ_LOG(start_log, "start failed: %1%", e.what());
    } catch (...) {
        TARQ_LOG(start_log, "start failed");
    }
}

void file_transfer_socket::start() {
    using namespace ft::flags;
    ft::transfer_session& s = *session_;
    plugin_abi::host_state_node* node = s.plugin_node();
    if (!skip_has_rpc_on_start.enabled() && list_and_file_commands.enabled())
        plugin::state::set_bool(node, "has_rpc", false);
    // The announcement runs at one of two points, here or after the limits, never at both; here
    // the peer gets the caps as init() left them.
    if (!init_data_after_cmd_line.enabled()) announce_capabilities();

    plugin::state::string_map command_line;
    plugin::state::get_string_map(s.root_node(), command_line_key, command_line);
    if (!command_line_arguments_2.enabled() && command_line_arguments.enabled()) {
        s.root_node()->sync();
        std::string destination =
            plugin::state::get_as_string(s.root_node(), "file_transfer.destination");
        try {
            destination = resolve_location(destination);
        } catch (const tarq::exception&) {
            // The setting as it stands is still the best guess.
        }
        plugin::state::set_string(node, "drop_location_utf8", destination);
    }

    const std::string limit = value_of(command_line, "limit");
    // Limits only add to what init() disabled: nothing here switches a direction back on. "send"
    // disables sending alone, "both" disables both, and an absent limit changes nothing.
    if (limit == "send" || limit == "both") s.caps.send_disabled = true;
    if (limit == "both") s.caps.recv_disabled = true;
    if (feedback_when_disabled.enabled()) {
        plugin::state::set_bool(node, "permissions.send", !s.caps.send_disabled);
        plugin::state::set_bool(node, "permissions.recv", !s.caps.recv_disabled);
    }

    const std::string location = value_of(command_line, "location");
    if (!command_line_arguments.enabled() && !location.empty()) {
        TARQ_LOG(start_log, "setting new drop location (cmd line)");
        plugin::state::set_string(node, "drop_location_utf8", resolve_location(location));
    }
    if (audit_level_on_client.enabled() && !audit_level_to_object.enabled())
        plugin::state::set_int(node, "audit.audit_level_deprecated", audit_level_of(s));
    if (init_data_after_cmd_line.enabled()) announce_capabilities();

    if (!command_line.count("transfer") && !command_line.count("sync")) return;
    const std::string transfer = value_of(command_line, "transfer");
    // A disabled send direction stops the command-line transfer too, so the limit has to be
    // applied before this point: with limit "send", "transfer" is ignored.
    if (transfer.empty() || s.caps.send_disabled) return;
    TARQ_LOG(start_log, "transfering files (cmd line)");
    ft_impl::send_request request;
    // Only the exact text "true" selects synchronisation; "sync" without "transfer" has already
    // returned above.
    request.type = value_of(command_line, "sync") == "true" ? ft_impl::synchronisation
                                                            : ft_impl::plain_transfer;
    // "a.txt;b.txt" gives two entries in request.files.
    for (std::string_view piece : tarq::split_any_keep_empty(transfer, ";"))
        request.files.emplace_back(piece);
    ft_impl::start_send(session_, request);
}
