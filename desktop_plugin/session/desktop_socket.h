// desktop_socket: one connection between this plug-in and the peer's
// desktop plug-in. The host hands it the peer's bytes (receive), commands the
// peer forwarded through its host, the connection-up report and the close.
// It owns the stream map: stream id -> the runner (desktop::sink) of that
// stream, guarded by the session mutex.
//
// Receive, forwarded commands and callbacks run on host threads; deferred work
// runs on the socket's serial queue; transports call in from codec threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "desktop_plugin/plugin/object_counters.h"
#include "desktop_plugin/plugin/statistics.h"
#include "desktop_plugin/session/sink.h"
#include "foundation/abi/plugin.h"
#include "foundation/abi/socket_sink.h"
#include "foundation/task/fut.h"
#include "foundation/task/serial_executor.h"

namespace plugin_abi {
class host_session_ifc;
}
namespace desktop {
class command_handler;
class plugin_caps;
class socket_session;
} // namespace desktop

class desktop_socket final
    : public plugin::abi_object<plugin_abi::socket_sink, plugin_abi::callback_ifc> {
  public:
    class vask_transport;
    class vask_transport_rec_fwd;
    class vask_transport_rec_rev;
    struct vask_rec;
    class vask_sink_rec;
    class options_state_callback;
    class restart_enabled_changed;

    // Builds the socket and registers its callbacks with the host.
    static tarq::refc_obj<desktop_socket> create(tarq::refc_obj<desktop::socket_session> session,
                                                 int32_t peer_version);
    ~desktop_socket() override;

    // plugin_abi::socket_sink
    int32_t version() override { return 1; }
    void close() override;
    void connected() override;
    int32_t receive(netbuf_handle data) override;
    int32_t receive_forwarded(netbuf_handle command) override;
    // plugin_abi::callback_ifc
    int32_t call(const tarq_abi::abi_string_ops* name_ops, const void* name,
                 netbuf_handle payload) override;
    int32_t on_callback(const std::string& name, netbuf& payload);

    // The initial commands, all through the host-forwarded path.
    void send_init_data();
    void connected_and_running();

    void send_packet(netbuf& packet);
    void send_text(const std::string& name);
    // A command packet holding only the name: unlike send_text, it always
    // leaves as a packet, also through the host.
    void send_name_packet(const std::string& name);
    void send_handle(const std::string& command, const std::string& name, bool value);
    void send_remote_stream_state(int32_t count);
    void send_connection_closed(int32_t stream);
    void send_show_desktop(bool control);

    // Stream map. sink_of with remove also clears the viewed or shared id.
    tarq::refc_obj<desktop::sink> sink_of(int32_t stream, bool remove);
    tarq::refc_obj<desktop::sink> view_sink(bool remove);
    tarq::refc_obj<desktop::sink> share_sink(bool remove);
    void dispatch_stream(int32_t stream, netbuf& data);
    // Enters a runner; shared marks the stream this side shares, else the viewed one.
    // After close the runner is stopped instead and the answer is false.
    bool add_stream(int32_t stream, tarq::refc_obj<desktop::sink> sink, bool shared);
    // A new id for a stream this side shares.
    int32_t next_stream_id();
    // A transport for a shared stream (records what it sends) or for a viewed
    // one (records what the decoder hands it).
    tarq::refc_obj<vask_transport> create_transport(int32_t stream, bool shared);
    void ioctl_shared_stream(const std::string& name, const std::string& value);

    // The recording feed of one stream object (vask_rec.h).
    static void write_stream_header(vask_rec& rec, plugin_abi::host_session_ifc* session);
    static void record_to_host(vask_rec& rec, netbuf& data);
    // A viewed stream's runner wrapped in its recorder.
    tarq::refc_obj<desktop::sink> create_recorded_sink(tarq::refc_obj<desktop::sink> runner);

    // Shares this desktop on the connection; false when streaming is
    // disabled or a stream is already shared (streaming_start.cpp).
    bool start_streaming(const desktop::sink::options_map& options);
    // One command of the peer, its name popped (command_channel.cpp).
    void handle_cmds(const std::string& name, netbuf& args);
    // The peer's stream to view, and the end of a stream (viewing_start.cpp).
    void display_desktop(netbuf& args);
    void connection_closed(const std::string& name, netbuf& args);
    // Stops the shared stream so that it starts again with the same options.
    void signal_restart_view();

    // Restart and resume through the local daemon (restart_resume.cpp). The
    // restart state belongs to the serial queue: these run there, and
    // enable_restart only posts.
    void enable_restart(bool on);
    void disable_restart(bool notify_peer);
    // Tells the peer that restart and resume is active and follows the
    // host's "restart_enabled".
    void watch_restart_enabled();
    // Administrative mode once the service answered with its runtime folder.
    void enable_admin_mode(const std::string& runtime);
    bool restart_active() const { return restart_active_.load(); }
    // The host's answer to the "streaming_request" dialog.
    void handle_streaming_request_response(const zarnjson::element& reply);

    void set_whiteboard_file(const std::string& path);
    void reset_input_settings(desktop::sink* sink);

    void set_command_handler(tarq::refc_obj<desktop::command_handler> handler);
    desktop::socket_session& session() { return *session_; }
    bool side() const { return side_; }
    int32_t viewed_stream() const;
    int32_t shared_stream() const;
    desktop::monitor_shortcut_flags& monitor_shortcuts() { return monitor_shortcuts_; }
    const tarq::fut<int>& start_future() const { return start_; }
    const std::string& stream_callback_name() const { return stream_callback_name_; }

  private:
    desktop_socket(tarq::refc_obj<desktop::socket_session> session, int32_t peer_version);
    void handle_command(netbuf& packet);
    // The stream of RFB bytes whose framing names none.
    int32_t untagged_stream() const;
    void send_my_monitors();
    [[nodiscard]] bool run_stream(int32_t stream, const desktop::sink::options_map& options);
    void announce_stream(const desktop::sink::options_map& options);
    void register_with_host();
    // The connect-time options of "app_on.connect.desktop".
    void apply_connect_options();
    void handle_capability(netbuf& args);
    void show_desktop_request(const std::string& name);
    void store_pointer_image(netbuf& args);
    void admin_password(netbuf& args);
    // The credentials go to the daemon's service installation, then
    // enable_admin_mode runs on the serial queue.
    void install_admin_service(netbuf& args);
    // Host actions that end in a command (host_actions.cpp).
    zarnjson::element request_view(const zarnjson::element& payload);
    void request_admin_mode(const zarnjson::element& payload);
    // The restart chain, in its order.
    void restart_resume_step1();
    void proxy_reboot_init();
    void restart_resume_step2(const std::string& runtime);
    void start_restart_agent(const std::string& package_id, const std::string& runtime);
    bool start_agent_command(const std::string& package_id, const zarnjson::element& agent);
    void restart_chain_failed(const std::string& reason);
    // Closing also keeps any later watcher from registering.
    void drop_restart_watcher(bool closing = false);
    void admin_package_ready(const std::string& package_id);
    // Host session slots 22 and 23; not 0 without a host session.
    int32_t query_restart_agent(const std::string& key, zarnjson::element& agent);
    int32_t query_daemon_package(std::string& path);
    void complete_start();

    tarq::live_count live_{desktop::socket_count};
    bool running_ = false; // under the session mutex
    bool closed_ = false;  // under the session mutex
    uint32_t peer_whiteboard_module_ = 0;
    bool side_ = false;
    desktop::plugin_caps* caps_;
    desktop::monitor_shortcut_flags monitor_shortcuts_{};
    tarq::refc_obj<desktop::socket_session> session_;
    int32_t viewed_stream_ = -1, shared_stream_ = -1;
    std::map<int32_t, tarq::refc_obj<desktop::sink>> streams_;
    tarq::fut<int> start_;
    tarq::refc_obj<options_state_callback> options_;
    std::string stream_callback_name_;
    tarq::serial_executor queue_;
    desktop::sink::options_map saved_options_;
    int32_t restart_stream_id_ = -1;
    std::atomic<bool> restart_active_{false}; // written on the serial queue only
    // The queue's, but close ends the registration on the host's thread before
    // the host session may go, so the lock keeps the two apart.
    std::mutex restart_watcher_lock_;
    tarq::refc_obj<restart_enabled_changed> restart_watcher_; // under restart_watcher_lock_
    bool restart_watch_closed_ = false;                       // under restart_watcher_lock_
    std::atomic<bool> restart_allowed_{true}; // cleared by connection start, read by commands
    tarq::refc_obj<desktop::command_handler> commands_;
};
