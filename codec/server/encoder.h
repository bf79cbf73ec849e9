// vask::encoder: the server end of the screen codec, one per shared screen
// stream. It belongs to its own executor thread: every public operation
// posts a task holding a reference to the encoder and returns at once, and
// every call into the driver and the owner is made on that thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "codec/common/change_tracker.h"
#include "codec/common/handshake.h"
#include "codec/common/messages.h"
#include "codec/common/monitor_layout.h"
#include "codec/common/pixel_format.h"
#include "codec/common/region.h"
#include "codec/common/stat_window.h"
#include "codec/common/stream/mem_buf.h"
#include "codec/common/stream/stream_in_buf.h"
#include "codec/common/stream/stream_out.h"
#include "codec/common/transport.h"
#include "codec/server/client_caps.h"
#include "codec/server/client_msg_handler.h"
#include "codec/server/client_msg_reader.h"
#include "codec/server/desktop_driver.h"
#include "codec/server/encoder_input.h"
#include "codec/server/encoder_settings.h"
#include "codec/server/key_states.h"
#include "codec/server/whiteboard_driver.h"
#include "foundation/io/netbuf.h"
#include "foundation/log/log_limiter.h"
#include "foundation/task/executor.h"

namespace vask {

class pixel_translator;
struct rect_encoder_state;
struct encode_context;

class encoder_ifc : public sink_i {
  public:
    // The owner's side (the stream runner), called on the encoder's thread.
    class transport : public transport_i {
      public:
        virtual void user_active(bool active) = 0;
        virtual void reserved_6() {}
        virtual void black_screen_end(int32_t* result) = 0;
        virtual void desktop_driver(uint32_t method) = 0;
        // The stream now runs in administrative mode; the encoder does not call it.
        virtual void elevated() {}
        virtual void region(const Rect& rect) = 0;
        // The pause position; -1 when streaming resumes.
        virtual void pause(int32_t* position) = 0;
    };

    virtual void set_settings(const encoder_settings& settings) = 0;
    virtual void start() = 0;
    virtual void notify_driver() = 0;
    virtual void set_local_tool(uint8_t buttons) = 0;
    virtual void call_proxy_function(netbuf& packet) = 0;
};

// Makes the capture driver of a new encoder, on the encoder's thread; a
// platform registers its own. Without one, start fails with "no desktop driver".
using desktop_driver_factory =
    std::function<tarq::refc_obj<desktop_driver>(const tarq::executor_pair&)>;
void set_desktop_driver_factory(desktop_driver_factory factory);

// Makes the remote (viewer's marks) or local whiteboard of a new encoder; a
// platform registers its own. Without one, or when it answers null, the
// encoder skips every whiteboard call.
using whiteboard_driver_factory = std::function<tarq::refc_obj<whiteboard_driver>(bool local)>;
void set_whiteboard_driver_factory(whiteboard_driver_factory factory);

// The process CPU share over the last window; a seam for tests.
class cpu_sampler {
  public:
    virtual ~cpu_sampler() = default;
    virtual void sample() = 0;
    virtual void usage(double& user, double& system) = 0;
};
using cpu_sampler_factory = std::function<std::unique_ptr<cpu_sampler>()>;
// Null restores the process sampler (500 ms window).
void set_cpu_sampler_factory(cpu_sampler_factory factory);

// The throttling gate of one update: true holds the update back 50 ms.
// retries counts up by the binary digits of the CPU count.
struct cpu_throttle {
    int32_t cpu_count = 1;
    int32_t cpu_bits = 1;

    static int32_t binary_digits(int32_t n);
    bool hold(int32_t& retries, double user, double system, bool capped) const;
};

// The cursor as the encoder last saw it, and where it drew it into a frame
// for a viewer that does not take the cursor as a pseudo-rectangle.
struct cursor_state {
    Point pointer_pos{-1, -1};
    Point hot;
    Size size{-1, -1};
    mem_buf pixels;
    mem_buf mask;
    mem_buf under; // the frame pixels the drawn cursor covers
    bool drawn = false;
    Rect drawn_rect{0, 0, -1, -1};
};

// The encoder's timings and sizes, logged every stats interval.
struct encoder_stats {
    stat_record received_bytes, grab_times, detect_times, encode_times, update_bytes, delay_times,
        wait_times;
    int64_t log_time = 0;
    int64_t last_update_time = 0;
};

// The client_msg_handler side is private: the reader calls it on the
// encoder's thread only.
class encoder final : public encoder_ifc, private client_msg_handler {
  public:
    static tarq::refc_obj<encoder> create(tarq::refc_obj<transport> owner);
    ~encoder() override;

    // sink_i
    void stop() override;
    void received(netbuf& data) override;
    // encoder_ifc
    void set_settings(const encoder_settings& settings) override;
    void start() override;
    void notify_driver() override;
    void set_local_tool(uint8_t buttons) override;
    void call_proxy_function(netbuf& packet) override;

    // For tests: the executor the encoder runs on.
    const tarq::executor_pair& executor() const { return executor_; }

  private:
    explicit encoder(tarq::refc_obj<transport> owner);

    // Executor-side work.
    void start_();
    void stop_();
    void apply_settings(const encoder_settings& next);
    void received_(netbuf data);
    void schedule_update(int32_t retries);
    void wait_for_update();
    void update_task();
    void send_update();
    void flush_output();
    tarq::refc_obj<desktop_driver> alloc_desktop_driver(const tarq::executor_pair& executor);
    tarq::refc_obj<whiteboard_driver> alloc_whiteboard_driver(bool local);
    void post_update(int64_t delay_ms);

    // Client messages (encoder_messages.cpp).
    void parse_one(stream_in& in);
    void on_client_init(bool shared);
    // client_msg_handler
    void on_set_pixel_format(const PixelFormat& pf) override;
    void on_set_encodings(const std::vector<int32_t>& list) override;
    void on_update_request(const update_request& request) override;
    void on_key_event(const key_event& event) override;
    void on_pointer_event(const pointer_event& event) override;
    void on_cut_text(const std::string& text, uint8_t flags) override;
    encoder_input::gate input_gate();
    // The first input message of a received block checks the local user once.
    void check_user_on_first_input();
    void user_active_check(bool input);
    bool control_prevented() const { return user_active_ || !allowed_app_; }
    void check_state(uint32_t expected) const;
    void log_statistics();

    // Update composition (encoder_update.cpp): send_update's steps.
    struct update_plan;
    bool grab(update_plan& plan);
    void after_grab(update_plan& plan);
    void fold_frame(update_plan& plan);
    void take_clipboard(update_plan& plan);
    void take_layout(update_plan& plan);
    void track_cursor(update_plan& plan, bool rebuilt);
    void pseudo_header(update_plan& plan, const Rect& r, int32_t encoding);
    void write_pseudo_rects(update_plan& plan);
    void encode_changes(update_plan& plan);
    bool rect_room(const update_plan& plan) const;
    bool encode_changed(update_plan& plan);
    void encode_refresh(update_plan& plan);
    uint32_t write_idle_rects(update_plan& plan);
    void send_rects(update_plan& plan, uint32_t count);
    void undraw_cursor();
    void rebuild_translators();
    void write_clipboard();
    void write_copy_rects(stream_out& out, const Region& copied, const Point& delta);
    bool render_cursor(encode_context& context);
    void write_cursor(stream_out& out);
    void write_region_streams(stream_out& out, const monitor_layout& layout);
    void write_extended_desktop_size(stream_out& out);
    bool encode_rect(encode_context& context, const Rect& rect, int32_t encoding);
    void handle_grab_error(const desktop_frame::grab_error& error);
    // Whiteboard calls are optional: a missing driver is skipped and a failure dropped.
    template <class F> void each_whiteboard(F&& f) {
        for (whiteboard_driver* w : {remote_whiteboard_.raw(), local_whiteboard_.raw()}) {
            if (!w) continue;
            try {
                f(*w);
            } catch (const tarq::exception&) {
            }
        }
    }

    tarq::executor_pair executor_;
    stream_out_nb out_; // the messages to the viewer; flush_output hands them to the owner
    tarq::refc_obj<transport> owner_;
    tarq::refc_obj<desktop_driver> driver_;
    tarq::refc_obj<whiteboard_driver> remote_whiteboard_;
    tarq::refc_obj<whiteboard_driver> local_whiteboard_;
    encoder_settings settings_;

    client_caps caps_;

    // Protocol.
    server_handshake handshake_;
    stream_in_buf input_;
    client_msg_reader reader_{*this};
    bool first_input_ = true;
    std::atomic<int32_t> queued_received_{0};
    bool started_ = false;
    bool stopped_ = false;
    bool update_scheduled_ = false;
    bool send_unicode_ = false;
    bool send_pixel_format_ = false;
    bool retranslate_ = true;
    bool clear_encoders_ = false;
    // The last update told a new desktop size and carried the whole desktop.
    bool size_sent_whole_ = false;

    // CPU.
    cpu_throttle throttle_;
    std::unique_ptr<cpu_sampler> sampler_;
    int64_t burn_task_ = 0;

    // Update state.
    uint32_t update_flags_ = update_encoders_reset;
    int32_t resume_pos_ = -2;
    PixelFormat frame_format_;
    PixelFormat server_format_;
    PixelFormat client_format_;
    Size desktop_size_{-1, -1};
    Rect focus_{0, 0, -1, -1};
    uint32_t desktop_driver_id_ = 0;
    Region requested_;
    change_tracker tracker_;
    uint8_t lossy_refresh_ = 0;
    int32_t quality_ = 0;
    key_state_map keyboard_state_;
    std::unique_ptr<pixel_translator> frame_translator_;
    std::unique_ptr<pixel_translator> cursor_translator_;
    std::unique_ptr<color_map_entries> pending_colours_;
    std::unique_ptr<rect_encoder_state> coders_;
    stream_out_nb scratch_; // the rectangles of one update, counted as written
    int32_t slow_grabs_ = 0;

    // Clipboard.
    std::string clipboard_text_;
    bool clipboard_pending_ = false;
    bool focus_on_ = true;
    bool clip_on_ = true;
    bool too_large_once_ = true;

    // Input.
    encoder_input remote_input_;
    bool user_active_ = false;
    bool allowed_app_ = true;
    bool first_activity_report_ = true;
    bool whiteboard_notice_once_ = true;
    Point client_pointer_pos_{-1, -1};
    int64_t client_pointer_time_ = 0;

    cursor_state cursor_;

    encoder_stats stats_;

    // Lines the viewer can provoke with every message. The encodings it lists
    // are keyed by their names, kept apart so that they never crowd out the rest.
    tarq::log_limiter peer_lines_;
    tarq::log_limiter encoding_lines_;
};

} // namespace vask
