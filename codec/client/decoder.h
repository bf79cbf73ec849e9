// vask::decoder: the viewing end of the vask protocol. It parses the stream of
// a remote encoder, rebuilds the remote desktop in the host's image frames,
// asks for further updates as presentation catches up, and sends the local
// user's input back. Every byte it reads comes from the peer.
//
// Belongs to one serial executor over the codec thread pool: every public
// operation posts a task (holding the decoder) and returns at once; all
// state is touched by those tasks only, apart from the atomics named below
// and the statistics windows, which a lock shares with get_statistics.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "codec/client/input_proxy.h"
#include "codec/client/rect_decoder.h"
#include "codec/client/server_msg_handler.h"
#include "codec/client/server_msg_reader.h"
#include "codec/common/clipboard_driver.h"
#include "codec/common/handshake.h"
#include "codec/common/monitor_layout.h"
#include "codec/common/pixel_format.h"
#include "codec/common/rect.h"
#include "codec/common/stat_window.h"
#include "codec/common/stream/stream_in_buf.h"
#include "codec/common/stream/stream_out.h"
#include "codec/common/transport.h"
#include "foundation/abi/image_frame.h"
#include "foundation/io/netbuf.h"
#include "foundation/task/fut.h"
#include "foundation/task/serial_executor.h"

namespace vask {

class stream_in;
struct quality_preset;

// The server_msg_handler side is private: the reader calls it from the
// decoder's executor only.
class decoder final : public sink_i, public input_proxy, private server_msg_handler {
  public:
    enum class decoder_keyboard_mode : int32_t { remote = 0, local = 1, automatic = 2 };
    enum class debug_changes : int32_t { none = 0, frame_0 = 1, frame_1 = 2, all = 3 };
    enum decoder_stats : int32_t {
        stat_received_bytes = 0,
        stat_sent_bytes = 1,
        stat_update_waits = 2,
        stat_update_times = 3,
        stat_render_times = 4,
        stat_rect_times = 5,
        stat_frames = 6,
        stat_jpeg_pixels = 7,
        stat_jpeg_times = 8,
        stat_zrle_pixels = 9,
        stat_rle_times = 11,
        stat_zrle_times = 12,
        stat_count = 13,
    };

    // The owner's side. Calls come from the decoder's executor, apart from the
    // initial reports made by create on the caller's thread.
    class transport : public transport_rec_i {
      public:
        // A frame of the framebuffer size; null when the host has none.
        virtual tarq_abi::ref<tarq_abi::image_frame_ifc>
        alloc_frame(const Size& size, tarq_abi::input_event_ifc* input) = 0;
        virtual void state_changed(int32_t state) = 0;
        virtual void focus_changed(const Rect& focus) = 0;
        virtual void region_streams() {}
        virtual void monitors_changed(const Size& size, const monitor_layout& layout) = 0;
        virtual void black_screen(bool on) = 0;
        virtual void desktop_driver(int32_t driver) = 0;
        virtual void server_name(const std::string& name) = 0;
        virtual void keyboard_state(const std::map<uint32_t, bool>& keys) = 0;
        virtual void unicode_state(bool keyboard, bool clipboard, decoder_keyboard_mode mode,
                                   bool enabled) {
            (void)keyboard, (void)clipboard, (void)mode, (void)enabled;
        }
        virtual void clipboard_state(int32_t on) = 0;
        virtual void control_view_state(int32_t on) = 0;
        virtual void shortcut(uint32_t& value) = 0;
    };

    // Protocol states; those of the handshake are its end's own.
    enum : int32_t {
        state_version = client_handshake::state_version,
        state_security = client_handshake::state_security,
        state_security_result = client_handshake::state_security_result,
        state_server_init = client_handshake::state_server_init,
        state_normal = client_handshake::state_done,
        state_update = 5,
        state_stopped = 6,
    };

    static tarq::refc_obj<decoder> create(tarq::refc_obj<transport> owner);
    ~decoder() override;

    // sink_i
    void stop() override;
    void received(netbuf& data) override;

    // input_proxy
    void visible(bool on) override;
    void focus(bool focused) override;
    void pointer(const Point& p, uint32_t buttons) override;
    void key(uint32_t kind, uint32_t down, uint32_t key) override;
    void layout_changed(uint8_t layout) override;
    bool unicode_keys() override;
    void shortcut(uint32_t& value) override;

    void set_quality(const std::string& preset);
    void set_direct_keys(const std::string& keys);
    void type_clipboard();
    void enable_clipboard(bool on);
    void set_control_view(bool on);
    void set_focus(const Rect& focus);
    void set_keyboard_mode(decoder_keyboard_mode mode);
    void set_debug_changes(debug_changes mode);
    void request_update(bool incremental);
    // Starts the timer of time spent at each quality level.
    void mark_encoding_start();

    // The decoder's serial executor, for an owner whose own tasks must not run
    // beside the decoder's.
    tarq::executor_pair executor() { return executor_.pair(); }

    static void describe_statistics(std::map<std::string, std::string>& out);
    // Safe from any thread.
    void get_statistics(std::map<std::string, int>& out);

  private:
    class frame_presented;
    class frame_target;
    struct cursor_image;

    explicit decoder(tarq::refc_obj<transport> owner);
    template <class... A, class... V> void post(void (decoder::*fn)(A...), V&&... args);
    transport& owner();
    int64_t now_ms() const;

    // protocol (decoder_protocol.cpp)
    void received_(netbuf& data);
    void step(stream_in& in);
    void on_server_init(const server_init& init);
    void set_state(int32_t state);
    // server_msg_handler
    void on_update_begin(uint32_t count) override;
    void on_colour_map(const color_map_entries& map) override;
    void on_bell() override;
    void on_server_cut_text(std::string& text, uint8_t flags) override;
    void on_drag_drop() override;
    void on_console_buffer() override;
    void on_rect_begin(const Rect& r, int32_t encoding) override;
    void on_rect_end(const Rect& r, int32_t encoding) override;
    void on_image_rect(const Rect& r, int32_t encoding, stream_in& in) override;
    void on_copy_rect(const Rect& r, const Point& source) override;
    void on_back_buffer(const Rect& r,
                        const std::vector<Rect>& items) override; // decoder_frames.cpp
    void on_desktop_size(const Size& size) override;
    void on_update_options(const Rect& r) override;
    void on_pixel_format(const PixelFormat& pf) override;
    void on_focus_rect(const Rect& r) override;
    void on_unicode_keys(const Rect& r) override;
    void on_region_streams(monitor_layout& layout) override;
    void on_keyboard_state(const std::map<uint32_t, bool>& keys) override;
    void on_accepted_encodings(const std::vector<int32_t>& list) override;
    void on_cursor(const Rect& r, stream_in& in) override; // decoder_cursor.cpp
    void on_cursor_pos(const Rect& r) override;

    // frames and requests (decoder_frames.cpp)
    void prepare_rect(const Rect& r);
    void check_rect(const Rect& r) const;
    tarq_abi::image_frame_ifc& current_frame();
    tarq_abi::ref<tarq_abi::image_frame_ifc> new_frame(bool with_input);
    void end_update();
    void outline(const Rect& r);
    void set_frame_flag(bool on);
    tarq_abi::ref<input_event_ifc> ensure_input_proxy();
    void apply_layout(monitor_layout layout);
    void report_focus();
    void rebuild_palette();
    void build_requests(stream_out& out);
    void request_update_(bool incremental);
    void request_if_visible();
    void request_after(int64_t delay_ms);
    void visible_(bool on);
    void set_focus_(const Rect& r);
    void add_statistic(decoder_stats category, uint64_t value);
    void flush_output();
    void send_bytes(netbuf& bytes);

    // input, clipboard and keyboard mode (decoder_input.cpp)
    void key_(uint32_t kind, bool down, uint32_t key);
    void pointer_(const Point& p, uint32_t buttons);
    void focus_(bool focused);
    void focus_settled(bool focused);
    void send_input(stream_out_nb& event);
    void flush_pending_input();
    void hold_input_for(int64_t delay_ms);
    void send_clipboard(stream_out& out);
    void check_clipboard();
    void type_clipboard_();
    void enable_clipboard_(bool on);
    void set_keyboard_mode_(decoder_keyboard_mode mode);
    bool input_allowed() const;
    template <class F> void continue_with(const tarq::fut<int>& timer, F&& then);
    template <class F> void after(int64_t delay_ms, F&& then);

    // the remote cursor (decoder_cursor.cpp)
    void cursor_render(bool show);
    // Hides the drawn cursor before r is drawn over or copied from frame 0.
    void hide_cursor_over(const Rect& r);
    Rect cursor_rect() const;

    // the rest of the operations (decoder.cpp)
    void stop_();
    void set_control_view_(bool on);
    void set_direct_keys_(const std::string& keys);
    void set_debug_changes_(debug_changes mode);
    void request_update_logged_(bool incremental);
    void layout_changed_();
    void report_unicode_state();
    void mark_encoding_start_();
    void shortcut_(uint32_t value);
    void send_metric_data();
    void window_add(decoder_stats category, uint64_t value);
    void set_quality_(const std::string& preset);

    tarq::refc_obj<transport> transport_;
    tarq::serial_executor executor_;
    bool stopped_ = false;
    stream_out_nb output_;

    // protocol
    int32_t state_ = state_version;
    int32_t rects_left_ = 0;
    int32_t rects_in_update_ = 0;
    client_handshake handshake_;
    server_msg_reader reader_{*this};
    int64_t rect_start_us_ = 0;
    bool paused_ = false;
    bool only_same_cursor_ = false;
    stream_in_buf input_;

    // frames
    tarq_abi::ref<tarq_abi::image_frame_ifc> frames_[2];
    int32_t frame_index_ = 0;
    bool frame_flag_ = false;
    bool full_update_ = true;
    int32_t frames_in_flight_ = 0;
    bool visible_flag_ = true;
    bool request_pending_ = false;
    int32_t same_cursor_retries_ = 0;
    int64_t update_start_ms_ = 0;
    int64_t last_frame_ms_ = 0;
    std::unique_ptr<frame_target> target_;
    rect_decoder_state coders_;

    // geometry
    Size framebuffer_size_{-1, -1};
    monitor_layout monitors_;
    Rect server_focus_{0, 0, -1, -1};
    Rect local_focus_{0, 0, -1, -1};
    Rect focus_report_{0, 0, -1, -1};

    // pixel formats and requests
    PixelFormat requested_format_;
    PixelFormat server_format_;
    bool server_sent_format_ = false;
    uint16_t colour_map_[256][3] = {};
    int32_t requested_encoding_ = 16;
    uint32_t lossy_ = 0;
    uint32_t jpeg_class_ = 1;
    bool black_screen_ = false;
    std::string server_name_;

    // input and clipboard
    bool clipboard_enabled_ = true;
    bool control_view_ = true;
    bool focused_ = false;
    bool zip_clipboard_ = false;
    bool unicode_clipboard_ = false;
    std::atomic<bool> unicode_keys_supported_{false};
    std::atomic<int32_t> keyboard_mode_{static_cast<int32_t>(decoder_keyboard_mode::local)};
    std::atomic<uint32_t> layout_state_{1};
    std::atomic<int32_t> pending_pointer_{0};
    int32_t input_delay_ = 0;  // open reasons to hold user input back
    netbuf pending_input_;     // input held back meanwhile
    int64_t focus_timer_ = 0;  // the pending focus debounce; 0 when none
    std::set<int64_t> timers_; // the other pending timers
    std::string local_text_;
    bool send_pending_ = false;
    std::string remote_text_;
    bool apply_pending_ = false;
    tarq::refc_obj<clipboard_driver> clipboard_driver_;
    bool warn_large_text_ = true;
    bool warn_long_typing_ = true;
    std::string direct_keys_;
    uint32_t buttons_ = 0;
    bool view_pointer_active_ = false;
    Point last_pointer_;
    tarq_abi::ref<input_event_ifc> input_proxy_;

    // cursor: the one in use, and the software cursor drawn into frame 0
    // when the host frame cannot show one
    std::unique_ptr<cursor_image> cursor_;
    bool has_cursor_ = false;
    bool soft_cursor_needed_ = false;
    bool cursor_shown_ = false;
    Rect cursor_drawn_{0, 0, -1, -1};
    std::vector<uint32_t> cursor_saved_; // the picture under the drawn part

    // diagnostics and statistics
    debug_changes debug_changes_ = debug_changes::none;
    uint32_t outline_colour_ = 0;
    bool same_cursor_logged_ = false;
    std::mutex stats_lock_; // the windows only; get_statistics reads them from the owner's thread
    std::vector<stat_window> windows_;
    running_mean jpeg_mean_;
    running_mean ftf_mean_;
    encoding_timer encoding_timer_;
};

} // namespace vask
