// The encoder's handling of client messages, as their client_msg_handler:
// ClientInit, formats and encodings, update requests, the checks before keys
// and pointer reach encoder_input, the clipboard, and the local-user
// activity check.
#include <utility>

#include "codec/common/clipboard_text.h"
#include "codec/common/clock.h"
#include "codec/common/coder_stats.h"
#include "codec/common/debug.h"
#include "codec/common/encodings.h"
#include "codec/server/encoder.h"
#include "codec/server/whiteboard_driver.h"
#include "flags/metrics/stats.h"
#include "foundation/log/log.h"
#include "foundation/process/system_info.h"
#include "foundation/task/sequence_checker.h"

namespace vask {

namespace {

constexpr tarq::log_ctx encoder_log("vask_encoder");

constexpr uint8_t button_whiteboard_only = 0x20;
// Covers 0x20 and 0x40. Both bits send the event to the remote whiteboard, but 0x20 alone also
// keeps it from the desktop.
constexpr uint8_t buttons_whiteboard = 0x60;
constexpr int64_t stats_log_every_ms = 51000;
// Divisor that turns the sums and counts of a statistics window into values per second.
constexpr uint64_t stats_window_s = 60;

std::string desktop_name() {
    std::string host, domain;
    try {
        tarq::get_hostname(host, domain);
    } catch (const tarq::exception&) {
        // The name is only shown to the viewer: an unknown host leaves it short.
    }
    return domain + "\\" + host;
}

} // namespace

void encoder::check_state(uint32_t expected) const {
    if (handshake_.state() != expected)
        throw tarq::exception("internal error - invalid protocol state");
}

// Appends the bytes to input_ and parses as many whole messages as they complete. A message cut
// short leaves the loop through incomplete and still reaches the flush below, so answers to the
// messages before it go out. Other exceptions clear the input, stop the stream and are passed on.
void encoder::received_(netbuf data) {
    TARQ_CHECK_ON(executor_);
    stats_.received_bytes.add(data.size());
    static auto* const rec_bytes =
        typed_metric<tarq::metric::kind_count_2000>("_vask.enc.rec_bytes");
    add_metric(rec_bytes, static_cast<int64_t>(data.size()));
    // Counted down before parsing, so a failing message does not leave the counter raised.
    // send_update puts itself off while the counter is not zero.
    const bool last = --queued_received_ == 0;
    // Allows one new local-user check for this buffer; the first key, pointer or clipboard message
    // that gets that far uses it up.
    first_input_ = true;
    try {
        input_.append(data);
        // A message that ran short is not parsed again before it can get further.
        while (input_.ready() && input_.avail() > 0) {
            parse_one(input_);
            input_.commit();
        }
    } catch (const incomplete&) {
        // The message stays at the front and is parsed whole once the rest arrives.
    } catch (const tarq::exception& e) {
        // Output written by the messages before the failing one is flushed before the stream is
        // stopped.
        flush_output();
        TARQ_LOG(encoder_log, "exception; proto_state:%1%; error:%2%", handshake_.state(),
                 e.what());
        // A message that cannot be applied would block every later one: end the stream.
        input_.clear();
        stop_();
        throw;
    } catch (...) {
        flush_output();
        TARQ_LOG(encoder_log, "exception; proto_state:%1%", handshake_.state());
        input_.clear();
        stop_();
        throw;
    }
    flush_output();
    // With more buffers queued, the update is left to the last of them, so a burst of input leads
    // to one update instead of one per buffer.
    if (last) {
        if (requested_.has_rects() && !update_scheduled_)
            schedule_update(0);
        else if (sampler_)
            sampler_->sample();
    }
}

// Until the handshake reaches its running state, bytes go to handshake_.step, and a true result
// leads to on_client_init. After that the reader takes over and calls the on_ handlers.
void encoder::parse_one(stream_in& in) {
    if (handshake_.state() != server_handshake::state_running) {
        in.set_compact(false);
        if (handshake_.step(in, out_)) on_client_init(handshake_.shared());
        return;
    }
    reader_.read_message(in);
}

// The flag is cleared after the check, so the remaining input of the same buffer relies on the
// state found here.
void encoder::check_user_on_first_input() {
    if (!first_input_) return;
    user_active_check(true);
    first_input_ = false;
}

// The driver has to be open before its size and format can be read, and those go into the
// ServerInit reply. A throw from here ends the stream through received_.
void encoder::on_client_init(bool shared) {
    check_state(server_handshake::state_client_init);
    TARQ_LOG(encoder_log, "multiple clients allowed %1%", shared);
    desktop_driver* driver = driver_.get();
    driver->open();
    Rect rect{0, 0, -1, -1};
    PixelFormat pf;
    if (!driver->get_info(rect, &pf)) throw tarq::exception("cannot get screen size");
    // A timeout of 0 or below becomes 1 second.
    const int32_t seconds = std::max(1, settings_.whiteboard_timeout);
    each_whiteboard([&](whiteboard_driver& w) { w.location(rect); });
    if (remote_whiteboard_) remote_whiteboard_->set_timeout(seconds);
    if (!settings_.whiteboard_file.empty() && (remote_whiteboard_ || local_whiteboard_)) {
        TARQ_LOG(encoder_log, "setting pointer");
        auto pointer = tarq::make_refc<whiteboard_pointer>(settings_.whiteboard_file);
        each_whiteboard([&](whiteboard_driver& w) { w.set_pointer(pointer); });
    }
    server_init init;
    init.width = static_cast<uint32_t>(std::max(0, rect.w));
    init.height = static_cast<uint32_t>(std::max(0, rect.h));
    init.format = pf;
    init.name = desktop_name();
    write_server_init(out_, init);
    // Told to the handshake after the reply is in the output, because later messages are checked
    // against its state.
    handshake_.init_sent();
}

void encoder::on_set_pixel_format(const PixelFormat& pf) {
    check_state(server_handshake::state_running);
    // Compared before client_format_ is overwritten. A new format makes the viewer's whole picture
    // out of date, so the translators are rebuilt at the next frame and the full desktop counts as
    // changed.
    if (!(pf == client_format_)) {
        retranslate_ = true;
        tracker_.add_changed(
            Region(Rect{0, 0, std::max(0, desktop_size_.w), std::max(0, desktop_size_.h)}));
        log_pixel_format(encoder_log, "client pixel format received:", pf);
    } else {
        TARQ_LOG(encoder_log, "client pixel format same");
    }
    client_format_ = pf;
    // Set for an unchanged format too, so a viewer that accepts the pixel format rectangle gets an
    // answer to each request.
    send_pixel_format_ = true;
    driver_.get()->pixel_format_changed();
}

void encoder::on_set_encodings(const std::vector<int32_t>& list) {
    check_state(server_handshake::state_running);
    TARQ_LOG_LIMITED(peer_lines_, "encodings received:", encoder_log, "encodings received:");
    for (int32_t e : list) {
        const std::string name = encoding_name(e);
        TARQ_LOG_LIMITED(encoding_lines_, name, encoder_log, "   %1%", name);
    }
    // The list replaces the earlier capabilities as a whole: an encoding left out of the new list
    // is no longer used.
    caps_ = client_caps::from_encodings(list);
    if (caps_.accepts_pixel_format) send_pixel_format_ = true;
    if (caps_.accepts_unicode_keys || caps_.accepts_unicode_clipboard) send_unicode_ = true;
    // The flag travels in the options rectangle, so it is raised for viewers that can read one.
    if (caps_.accepts_zip_clipboard && caps_.accepts_options)
        update_flags_ |= update_options_zip_clipboard;
}

// Adds the area to requested_, which gathers requests until an update is sent, and takes over the
// viewer's quality, focus and clipboard switches.
void encoder::on_update_request(const update_request& request) {
    check_state(server_handshake::state_running);
    requested_.add_rect(request.rect);
    if (debug_on(debug_encoder))
        TARQ_LOG(encoder_log,
                 "update request (inc:%5% fl:%6% foc:%7% clip:%8%) [%1%,%2%] by [%3%,%4%]",
                 request.rect.x, request.rect.y, request.rect.w, request.rect.h,
                 static_cast<uint32_t>(request.incremental), static_cast<uint32_t>(request.full),
                 1 - request.focus_off, 1 - request.clip_off);
    // A viewer that learns a new size asks for the whole desktop again, though
    // the same update went on to carry all of it: what changed since suffices.
    const bool after_size = std::exchange(size_sent_whole_, false) && !request.full;
    // With incremental 0 and full 0 the area is marked changed, unless the last update already
    // carried the whole desktop at its new size. Full 1 marks it in either case and also restarts
    // the coders.
    if ((!request.incremental && !after_size) || request.full) {
        tracker_.add_changed(Region(request.rect));
        if (request.full) clear_encoders_ = true;
    }
    quality_ = request.quality;
    lossy_refresh_ = request.lossy_refresh;
    const bool focus_on = !request.focus_off;
    // Text waiting under the old focus mode is dropped, so it does not go out after the switch.
    if (focus_on != focus_on_) {
        clipboard_pending_ = false;
        clipboard_text_.clear();
    }
    focus_on_ = focus_on;
    const bool clip_on = !request.clip_off;
    if (clip_on != clip_on_) {
        // A clipboard switch also resets the driver's side, which a focus switch leaves alone.
        if (driver_) driver_->clipboard_reset();
        clipboard_pending_ = false;
        clipboard_text_.clear();
    }
    clip_on_ = clip_on;
    // The wait runs from the last update sent or the last request, whichever came later, because
    // both set last_update_time. The metric is capped at INT32_MAX, while the window takes the
    // full value.
    const int64_t now = clock_ms();
    const uint64_t waited =
        static_cast<uint64_t>(std::max<int64_t>(0, now - stats_.last_update_time));
    static auto* const wait_times =
        typed_metric<tarq::metric::kind_ms_2000>("_vask.enc.wait_times");
    add_metric(wait_times, static_cast<int64_t>(std::min<uint64_t>(waited, INT32_MAX)));
    stats_.wait_times.add(waited);
    stats_.last_update_time = now;
    // Logging hangs on update requests, so a viewer that asks for nothing produces no statistics
    // lines.
    if (now - stats_.log_time > stats_log_every_ms) {
        stats_.log_time = now;
        log_statistics();
    }
}

// Each window is advanced to the current time before it is read, so its sum and count belong to
// the same period.
void encoder::log_statistics() {
    const uint64_t now = static_cast<uint64_t>(clock_ms());
    auto window = [now](stat_record& r) -> stat_window& {
        r.window().advance(now);
        return r.window();
    };
    stat_window& enc = window(stats_.encode_times);
    stat_window& bytes = window(stats_.update_bytes);
    // Integer division: 1800 encoded frames give 30 fps, and 59 give 0.
    TARQ_LOG(encoder_log, "encoding stats (%1% fps):", enc.count() / stats_window_s);
    TARQ_LOG(encoder_log, "  encode_times: %1% ms/frame %2% bytes/frame",
             enc.count() ? enc.sum() / enc.count() : 0,
             bytes.count() ? bytes.sum() / bytes.count() : 0);
    const std::pair<const char*, stat_record*> lines[] = {
        {"  delay_times: %1% ms", &stats_.delay_times},
        {"  wait_times: %1% ms", &stats_.wait_times},
        {"  should_encode: %1% ms", &stats_.detect_times},
        {"  grab_times: %1% ms", &stats_.grab_times}};
    for (const auto& [text, record] : lines) {
        stat_window& w = window(*record);
        // Sums below 60 would print as 0 and are skipped; a sum of 600 ms prints 10, the
        // milliseconds spent per second.
        if (w.sum() >= stats_window_s)
            tarq::log_write_str(encoder_log, 0, tarq::format(text, w.sum() / stats_window_s));
    }
}

void encoder::on_key_event(const key_event& event) {
    // Values other than -1 and -2 are positions at which the stream is paused, and input is
    // dropped there.
    if (resume_pos_ != -1 && resume_pos_ != -2) {
        TARQ_LOG_LIMITED(peer_lines_, "paused - ignore keyboard event", encoder_log,
                         "paused - ignore keyboard event");
        return;
    }
    if (!settings_.control_keyboard) return;
    if (event.kind == key_kind_unicode && !caps_.accepts_unicode_keys) return;
    if (event.kind != key_kind_keysym && event.kind != key_kind_unicode) return;
    // Comes after the refusals above, so a dropped key does not use up the check, and before
    // input_gate(), which copies the flags that the check may change.
    check_user_on_first_input();
    remote_input_.key(event, input_gate());
}

// Built afresh for each event: the two flags are copies, the settings a reference, and the driver
// may be null.
encoder_input::gate encoder::input_gate() {
    return {driver_.raw(), settings_, user_active_, allowed_app_};
}

void encoder::on_pointer_event(const pointer_event& event) {
    if (resume_pos_ != -1 && resume_pos_ != -2) {
        TARQ_LOG_LIMITED(peer_lines_, "paused - ignore mouse event", encoder_log,
                         "paused - ignore mouse event");
        return;
    }
    const Point p = event.pos;
    // A valid focus rectangle limits the pointer; without one the limit is the whole desktop.
    const Rect area = rect_valid(focus_) ? focus_ : Rect{0, 0, desktop_size_.w, desktop_size_.h};
    if (!rect_contains_point(area, p)) {
        TARQ_LOG_LIMITED(peer_lines_, "cursor outside x:%1% y:%2%", encoder_log,
                         "cursor outside x:%1% y:%2%", p.x, p.y);
        return;
    }
    // track_cursor compares this position and time with the desktop's pointer to decide whether
    // the cursor needs drawing for the viewer.
    client_pointer_pos_ = p;
    client_pointer_time_ = clock_ms();
    if ((event.buttons & buttons_whiteboard) != 0 || settings_.accept_whiteboard) {
        if (remote_whiteboard_) {
            try {
                remote_whiteboard_->pointer_event(event.buttons, p);
                // A missing local whiteboard does not count as unsupported, and the notice is
                // shown at most once.
                const bool supported = remote_whiteboard_->is_supported() &&
                                       (!local_whiteboard_ || local_whiteboard_->is_supported());
                if (!supported && whiteboard_notice_once_) {
                    whiteboard_notice_once_ = false;
                    if (owner_) owner_->message("Whiteboard is not supported for this platform.");
                }
            } catch (const tarq::exception&) {
                // Only this mark is lost: the pointer event still goes to the desktop below.
            }
        }
    }
    if (!settings_.control_mouse) return;
    check_user_on_first_input();
    if ((event.buttons & button_whiteboard_only) != 0) return;
    remote_input_.pointer(event, input_gate());
}

void encoder::on_cut_text(const std::string& text, uint8_t flags) {
    // Runs first because control_prevented() below depends on its result.
    check_user_on_first_input();
    if (!settings_.control_clipboard || !settings_.clipboard_accept || control_prevented()) return;
    // The text is converted in place, so a copy is needed; it is treated as zipped when the viewer
    // both announced that ability and set the flag.
    std::string converted = text;
    clipboard_text_in(converted, caps_.accepts_unicode_clipboard,
                      caps_.accepts_zip_clipboard && (flags & cut_text_zipped) != 0);
    driver_.get()->clipboard_event(converted);
}

// Called with true for viewer input and with false from the update step. The application in front
// is looked up again for input alone, when the user is inactive and a filter exists; otherwise the
// last answer stands.
void encoder::user_active_check(bool input) {
    bool active = false;
    if (!settings_.local_input_locked() && driver_) active = driver_->track_pointer();
    // The first check reports an inactive user and stays silent about an active one; later checks
    // report changes.
    if (first_activity_report_) {
        first_activity_report_ = false;
        if (!active && owner_) owner_->user_active(false);
    } else if (active != user_active_) {
        if (debug_on(debug_encoder_user_active)) TARQ_LOG(encoder_log, "user_active: %1%", active);
        if (owner_) owner_->user_active(active);
    }
    bool allowed = allowed_app_;
    if (input && !active && !settings_.app_filter.children.empty() && driver_)
        allowed = driver_->allowed_app_active();
    // Taken before the two members change, so that the switch can be seen. When control becomes
    // prevented, held keys and buttons are released at once and do not stay down for the local
    // user.
    const bool was_prevented = control_prevented();
    user_active_ = active;
    allowed_app_ = allowed;
    if (was_prevented != control_prevented()) {
        TARQ_LOG(encoder_log, "prevent control user_active: %1% allowed_app: %2%", user_active_,
                 allowed_app_);
        if (control_prevented()) remote_input_.release_held(driver_.raw());
    }
}

} // namespace vask
