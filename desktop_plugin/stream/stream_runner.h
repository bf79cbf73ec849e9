// stream_runner: the desktop::sink of a stream this side shares. It owns the
// in-process encoder and is its transport: the encoder's bytes go to the
// stream's socket transport, its reports become commands to the peer and
// values on the stream node "stream.id_<n>" of the session's "desktop" node.
//
// Threads: the sink operations, ioctls, host actions and the connection
// watcher run on host threads; the transport operations on the encoder's
// thread. The mutex guards the settings, dirty and started; it is never held
// across a host call, a command to the peer or a call into the encoder other
// than the posting apply.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "codec/server/encoder.h"
#include "codec/server/encoder_settings.h"
#include "desktop_plugin/session/desktop_socket.h"
#include "desktop_plugin/session/sink.h"
#include "foundation/abi/abi.h"
#include "foundation/abi/plugin.h"
#include "foundation/base/mutex.h"

namespace desktop {

class socket_session;

class stream_runner final : public vask::encoder_ifc::transport, public sink {
  public:
    class options_state_callback;
    class have_connection_callback;
    class requesting_weak_ref;

    static tarq::refc_obj<sink> create(tarq::refc_obj<socket_session> session,
                                       tarq::refc_obj<desktop_socket::vask_transport> transport);
    ~stream_runner() override;

    // vask::encoder_ifc::transport, on the encoder's thread.
    void send(netbuf& data) override;
    void close() override;
    void message(const std::string& text) override;
    void user_active(bool active) override;
    void black_screen_end(int32_t* result) override;
    void desktop_driver(uint32_t method) override;
    void elevated() override; // the administrative-mode report
    void region(const vask::Rect& rect) override;
    void pause(int32_t* position) override;

    // desktop::sink, on host threads.
    void stop() override;
    void received(netbuf& data) override;
    void update_options(options_map& out) override;
    std::string ioctl(const std::string& name, const std::string& value) override;
    void start() override;

    bool dispose() override;

    // Remote control on or off; on only while "desktop.stream_control" allows it.
    void enable_control(bool on);
    // Clipboard on or off; on only while "desktop.clipboard" allows it.
    void set_clipboard(bool enabled, bool notice);
    void select_monitor(int32_t monitor);
    void show_local_whiteboard();
    // The connection watcher's report.
    void connection_changed(bool connected);

    // Locks the local graphical session with the login manager's tool; false
    // on any failure.
    static bool lock_on_lost_network(bool query_xdg_session, const std::string& program);
    // The tool a connection loss runs: "/bin/loginctl" unless a test puts a
    // stand-in there.
    static void set_lock_tool(const std::string& program);

    // The runner number of the stream node's name.
    int32_t number() const { return number_; }

  private:
    stream_runner(tarq::refc_obj<socket_session> session,
                  tarq::refc_obj<desktop_socket::vask_transport> transport);
    void construct();
    void load_filters();
    void subscribe_actions();
    void watch_connection();
    void restore_resolutions();
    void release_host_objects();

    // The apply step: called with the mutex held through held, which it
    // releases for the host writes and takes again before it returns.
    void encoder_options(tarq::lock_guard& held);
    bool store_setting(const std::string& name, const std::string& value);
    void request_control(const std::string& name);
    void apply_if_started();
    bool elevated_sent() const { return elevated_sent_.load(); }
    plugin_abi::host_state_node* node() const { return node_.get(); }

    tarq::rec_mutex mutex_;
    plugin::state presence_;
    tarq_abi::ref<plugin_abi::host_state_node> node_;
    std::string node_name_;
    const int32_t number_;
    vask::encoder_settings settings_; // under mutex_
    bool dirty_ = true;               // under mutex_
    bool started_ = false;            // under mutex_
    // Publications of "options" begun and finished, under mutex_.
    uint64_t publish_seq_ = 0, published_seq_ = 0;

    // Taken away by close, the two callbacks already by stop; refs_lock_ guards
    // the holders, not the objects.
    std::mutex refs_lock_;
    tarq::refc_obj<desktop_socket::vask_transport> transport_;
    tarq::refc_obj<options_state_callback> options_;
    tarq::refc_obj<have_connection_callback> connection_;

    tarq::refc_obj<vask::encoder_ifc> encoder_;
    tarq::refc_obj<socket_session> session_;
    std::atomic<bool> elevated_sent_{false};
    tarq::refc_obj<requesting_weak_ref> requesting_;
};

} // namespace desktop
