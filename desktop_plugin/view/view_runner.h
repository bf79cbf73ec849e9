// view_runner: the runner of one remote desktop this side views. It owns the
// stream's vask::decoder and is its owner interface: what the decoder sends
// leaves through the stream's transport, the frames it draws into are the
// host's named image frames, and what it learns of the remote desktop is
// published on the runner's own state node "view.id_<n>".
//
// The decoder calls the transport operations on its serial executor; the host
// actions run there too. Ioctls and configure come on the socket's (host)
// thread and only post to the decoder or write state.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "codec/client/decoder.h"
#include "desktop_plugin/plugin/statistics.h"
#include "desktop_plugin/session/sink.h"
#include "foundation/abi/plugin.h"

namespace desktop {
class socket_session;
}

class view_runner final : public vask::decoder::transport, public desktop::sink {
  public:
    class options_state_callback;
    class debug_options;
    class window_watch;

    static tarq::refc_obj<view_runner> create(tarq::refc_obj<desktop::socket_session> session,
                                              tarq::refc_obj<vask::transport_rec_i> transport,
                                              desktop::monitor_shortcut_flags* shortcuts);
    ~view_runner() override;

    // vask::decoder::transport
    void send(netbuf& data) override;
    void close() override;
    void message(const std::string& text) override;
    void record(netbuf& data) override;
    tarq_abi::ref<tarq_abi::image_frame_ifc> alloc_frame(const vask::Size& size,
                                                         tarq_abi::input_event_ifc* input) override;
    void state_changed(int32_t) override {}
    void focus_changed(const vask::Rect& focus) override;
    void region_streams() override { multimon_ = true; }
    void monitors_changed(const vask::Size& size, const vask::monitor_layout& layout) override;
    void black_screen(bool on) override;
    void desktop_driver(int32_t driver) override;
    void server_name(const std::string& name) override;
    void keyboard_state(const std::map<uint32_t, bool>& keys) override;
    void unicode_state(bool keyboard, bool clipboard, vask::decoder::decoder_keyboard_mode mode,
                       bool enabled) override;
    void clipboard_state(int32_t on) override;
    void control_view_state(int32_t on) override;
    void shortcut(uint32_t& kind) override;

    // desktop::sink
    void stop() override;
    void received(netbuf& data) override;
    void update_options(options_map&) override {}
    std::string ioctl(const std::string& name, const std::string& value) override;
    void start() override;
    void configure(const std::string& name, settings_ifc& settings) override;

    int32_t view_number() const { return number_; }
    // "view.id_<n>".
    const std::string& node_name() const { return node_name_; }

  private:
    view_runner(tarq::refc_obj<desktop::socket_session> session,
                tarq::refc_obj<vask::transport_rec_i> transport,
                desktop::monitor_shortcut_flags* shortcuts);
    void construct();
    // Null once the runner closed.
    tarq::refc_obj<vask::decoder> decoder();
    void release_host_objects();
    void pass_viewer_window();

    // actions, ioctls and shortcuts (view_actions.cpp)
    void request_control(const std::string& mode);
    void set_quality(std::string quality);
    void select_monitor(int32_t monitor);
    void set_clipboard(bool enable, bool notify);
    void shortcut_event(uint32_t kind);
    void send_command(netbuf& packet);

    void set(const std::string& key, const zarnjson::element& value);
    void set_number(const std::string& key, int64_t value);
    void set_string(const std::string& key, const std::string& text);
    plugin_abi::host_state_node* desktop_node() const;

    plugin::state presence_;
    tarq_abi::ref<plugin_abi::host_state_node> node_;
    const int32_t number_;
    const std::string node_name_;
    int32_t frame_count_ = 0;
    int32_t monitor_count_ = 0;
    desktop::monitor_shortcut_flags* shortcuts_;
    tarq::refc_obj<desktop::socket_session> session_;
    // The references that close takes away.
    std::mutex lock_;
    tarq::refc_obj<vask::transport_rec_i> transport_;
    tarq::refc_obj<vask::decoder> decoder_;
    tarq::refc_obj<options_state_callback> options_;
    tarq::refc_obj<debug_options> debug_;
    tarq_abi::ref<tarq_abi::input_event_ifc> input_;
    tarq::refc_obj<window_watch> window_;
    vask::Rect desktop_rect_{0, 0, -1, -1};
    bool multimon_ = false;
};
