// vask::decoder: the user's keys and pointer going out, the hold-back of input
// while focus settles and the clipboard is synchronised, the clipboard in both
// directions, typing the clipboard, and the keyboard mode. Clipboard texts and
// keys are never logged, only their lengths.
#include "codec/client/decoder.h"
#include "codec/client/decoder_internal.h"
#include "codec/common/clipboard_text.h"
#include "codec/common/flags.h"
#include "codec/common/messages.h"
#include "codec/common/wire_limits.h"
#include "foundation/base/clock.h"
#include "foundation/task/sequence_checker.h"
#include "foundation/task/timed_task.h"
#include "foundation/text/charset.h"

namespace vask {

namespace {

// Turns keys, pointer events and clipboard text into wire messages, sends them or holds them back,
// and moves clipboard text both ways. Each event becomes bytes that send_input either sends or,
// while input_delay_ is above zero and delay_inputs is on, appends to pending_input_. input_delay_
// counts overlapping holds: a focus burst, a clipboard check and a focusing click each add one,
// and their timers take it off again. Local text waits in local_text_ under send_pending_, remote
// text in remote_text_ under apply_pending_. The methods ending in an underscore must run on the
// executor.
constexpr tarq::log_ctx key_log("key");
constexpr tarq::log_ctx clipboard_log("decoder");

// Pointer events queued behind one beyond which an unchanged-buttons move is dropped.
constexpr int32_t max_queued_pointer_moves = 3;
// View-only mode: buttons that end a view-pointer gesture, and those that start one.
constexpr uint32_t view_pointer_buttons = 0x4B1;
constexpr uint32_t view_pointer_start = 0x4B2;
constexpr int64_t focus_debounce_ms = 100;
constexpr int64_t mouse_down_hold_ms = 100;
// Both clipboard delays start once the focus has settled, so a check runs about 100 + 300 = 400 ms
// after the last focus change, or 250 ms with the early one.
constexpr int64_t clipboard_check_early_ms = 150;
constexpr int64_t clipboard_check_ms = 300;
constexpr std::size_t max_typed_characters = 1000;

const char* const large_text_notice =
    "Text is too large to be copied to clipboard. The first 1MB of the data has been copied.";
const char* const long_typing_notice = "Clipboard text must be less than 1000 characters.";

} // namespace

// True once the handshake is over, both between updates and in the middle of one.
bool decoder::input_allowed() const {
    return state_ == state_normal || state_ == state_update;
}

void decoder::key_(uint32_t kind, bool down, uint32_t key) {
    TARQ_CHECK_ON(executor_.pair());
    if (!input_allowed() || !control_view_) return;
    // Kind 1 carries a character code, as type_clipboard_ sends it. It is dropped until
    // on_unicode_keys has recorded the server's support.
    if (kind == 1 && !unicode_keys_supported_.load()) {
        TARQ_LOG(key_log, "unicode keyboard not supported");
        return;
    }
    stream_out_nb event;
    write_key_event(event, {static_cast<uint8_t>(down ? 1 : 0), static_cast<uint16_t>(kind), key});
    send_input(event);
}

void decoder::pointer_(const Point& p, uint32_t buttons) {
    TARQ_CHECK_ON(executor_.pair());
    // Counts this event off before any return, so ignored events do not stay in the count. A count
    // of 5 leaves 4 behind, which is over the limit; a count of 4 leaves 3, which is not.
    const int32_t behind = pending_pointer_.fetch_sub(1) - 1;
    if (!input_allowed()) return;
    if (p.x < 0 || p.y < 0 || p.x > framebuffer_size_.w || p.y > framebuffer_size_.h) {
        cursor_render(false);
        set_frame_flag(true);
        return;
    }
    // Compared before buttons_ is overwritten, so a press or release is never dropped for queue
    // length, only a plain move.
    const bool same_buttons = buttons == buttons_;
    buttons_ = buttons;
    set_frame_flag(false);
    cursor_render(false);
    if (behind > max_queued_pointer_moves && same_buttons) return;
    last_pointer_ = p;
    stream_out_nb event;
    // Only the low eight bits of buttons go on the wire; the view-only tests below use the full
    // value.
    write_pointer_event(event, {static_cast<uint8_t>(buttons), p});
    cursor_render(true);
    if (control_view_) {
        // A click that gives the viewer focus waits for the focus (and its clipboard) first.
        if (flags::wait_for_focus.enabled() && buttons != 0 && !focused_ && input_delay_ == 0) {
            // Raised only from zero, so further clicks do not stack holds. With a click at 0 ms
            // and focus at 20, the count goes to 2, the hold ends at 100, the focus settles at 120
            // and the clipboard check takes over the hold until 420, when the click leaves behind
            // the text.
            input_delay_ = 1;
            hold_input_for(mouse_down_hold_ms);
        }
        send_input(event);
        return;
    }
    // In view-only mode, buttons 2 starts a gesture and is sent, and a following 0 is sent as well
    // because the gesture is active. Buttons 1 ends it and is not sent, nor are the plain moves
    // after it.
    bool send;
    if (buttons & view_pointer_buttons) {
        view_pointer_active_ = false;
        send = (buttons & view_pointer_start) != 0;
    } else {
        send = view_pointer_active_ || (buttons & view_pointer_start) != 0;
    }
    if (!send) return;
    view_pointer_active_ = true;
    send_input(event);
}

void decoder::send_input(stream_out_nb& event) {
    netbuf bytes = event.take_buffer();
    if (bytes.empty()) return;
    // With the flag off, input_delay_ is still counted but holds nothing back.
    if (flags::delay_inputs.enabled() && input_delay_ > 0) {
        pending_input_.splice_back(bytes);
        return;
    }
    send_bytes(bytes);
}

// Does not look at input_delay_: the caller decides when the hold is over. If input is not
// allowed, the bytes stay queued.
void decoder::flush_pending_input() {
    if (!input_allowed() || pending_input_.empty()) return;
    netbuf bytes;
    bytes.splice_back(pending_input_);
    send_bytes(bytes);
}

// Only gives back one hold, so the caller must have raised input_delay_ first.
void decoder::hold_input_for(int64_t delay_ms) {
    after(delay_ms, [](decoder& d) {
        if (d.input_delay_ > 0) --d.input_delay_;
        if (d.input_delay_ == 0) d.flush_pending_input();
    });
}

// Changes at 0, 40 and 80 ms raise input_delay_ once, and only the third is acted on, at about 180
// ms.
void decoder::focus_(bool focused) {
    TARQ_CHECK_ON(executor_.pair());
    // Only the last change of a burst takes effect; the burst holds input once.
    if (focus_timer_ == 0)
        ++input_delay_;
    else
        tarq::cancel_task(focus_timer_);
    int64_t id = 0;
    tarq::fut<int> timer;
    tarq::timer_future(timer, tarq::relative_time() + focus_debounce_ms, &id);
    focus_timer_ = id;
    // A timer that fired just before its cancel still runs: only the current one counts.
    continue_with(timer, [focused, id](decoder& d) {
        if (d.focus_timer_ == id) d.focus_settled(focused);
    });
}

void decoder::focus_settled(bool focused) {
    if (input_delay_ > 0) --input_delay_;
    // Zero tells focus_ that the burst is over, so that the next change takes a new hold.
    focus_timer_ = 0;
    if (focused == focused_) {
        TARQ_LOG(decoder_log, "decoder focus same: %1%", focused);
    } else {
        focused_ = focused;
        TARQ_LOG(decoder_log, "decoder focused: %1%", focused);
        // Text not yet sent is forgotten at each real focus change; after a gain, check_clipboard
        // reads it afresh.
        send_pending_ = false;
        if (focused) {
            // Remote text reaches the local clipboard only when focus leaves. On a gain the local
            // clipboard wins, so waiting remote text is discarded.
            apply_pending_ = false;
            if (clipboard_enabled_ && control_view_ && clipboard_driver_) {
                // Keeps the count above zero until check_clipboard runs; otherwise the flush at
                // the end would let input overtake the clipboard text.
                ++input_delay_;
                after(flags::early_clipboard_check.enabled() ? clipboard_check_early_ms
                                                             : clipboard_check_ms,
                      [](decoder& d) { d.check_clipboard(); });
            }
        } else if (apply_pending_) {
            apply_pending_ = false;
            TARQ_LOG(decoder_log, "setting clipboard");
            guarded("the local clipboard refused the text; the next one replaces it", [&] {
                if (clipboard_driver_) clipboard_driver_->set_text(remote_text_);
            });
        }
    }
    if (flags::delay_inputs.enabled() && input_delay_ == 0) flush_pending_input();
}

void decoder::check_clipboard() {
    // Focus may have gone again during the delay. The read is then skipped, but the hold below is
    // released all the same.
    if (focused_ && clipboard_driver_) {
        guarded("the local clipboard did not read; the next check reads again", [&] {
            std::string text;
            if (!clipboard_driver_->get(text)) return;
            TARQ_LOG(decoder_log, "have clipboard");
            local_text_ = std::move(text);
            send_pending_ = true;
        });
    }
    if (input_delay_ > 0) --input_delay_;
    if (!flags::delay_inputs.enabled()) return; // the text leaves with the next update request
    if (clipboard_enabled_ && control_view_) {
        // The text goes ahead of the input held back behind it.
        stream_out_nb out;
        send_clipboard(out);
        netbuf bytes = out.take_buffer();
        pending_input_.splice_front(bytes);
    }
    flush_pending_input();
}

void decoder::send_clipboard(stream_out& out) {
    if (!send_pending_) return;
    send_pending_ = false;
    TARQ_LOG(decoder_log, "sending clipboard");
    // Works on a copy, so that local_text_ stays whole for type_clipboard_ when the sent text is
    // cut.
    std::string text = local_text_;
    if (text.size() > max_sent_cut_text_bytes) {
        cut_utf8(text, max_sent_cut_text_bytes);
        if (warn_large_text_) {
            warn_large_text_ = false;
            owner().message(large_text_notice);
        }
    }
    clipboard_text_out(text, unicode_clipboard_, zip_clipboard_);
    write_cut_text(out, text, zip_clipboard_ ? cut_text_zipped : 0, false);
}

void decoder::type_clipboard_() {
    TARQ_CHECK_ON(executor_.pair());
    if (!input_allowed()) return;
    if (!control_view_ || !unicode_keys_supported_.load()) {
        TARQ_LOG(decoder_log, "not enabled; %1%, %2%", control_view_,
                 unicode_keys_supported_.load());
        return;
    }
    // Starts from the last text read, which is what gets typed if there is no driver or it returns
    // nothing.
    std::string text = local_text_;
    guarded("the local clipboard did not read; nothing is typed", [&] {
        std::string fresh;
        if (!clipboard_driver_ || !clipboard_driver_->get(fresh)) return;
        TARQ_LOG(decoder_log, "got clipboard: %1%", static_cast<uint64_t>(fresh.size()));
        local_text_ = fresh;
        send_pending_ = true;
        text = std::move(fresh);
    });
    std::wstring points = tarq::utf8_to_wide(text);
    if (points.size() > max_typed_characters) {
        if (warn_long_typing_) {
            warn_long_typing_ = false;
            owner().message(long_typing_notice);
        }
        points.resize(max_typed_characters);
    }
    // One event per character, without a matching press. They pass through send_input, so a hold
    // delays them too.
    for (wchar_t c : points)
        key_(1, false, static_cast<uint32_t>(c));
}

void decoder::enable_clipboard_(bool on) {
    TARQ_CHECK_ON(executor_.pair());
    clipboard_enabled_ = on;
    // Switching off drops what waits in both directions, then empties the server's clipboard and
    // the local one. Switching on only sets the flag and reports it.
    if (!on && input_allowed()) {
        TARQ_LOG(clipboard_log, "clearing clipboard");
        apply_pending_ = false;
        send_pending_ = false;
        write_cut_text(output_, {}, 0, false);
        flush_output();
        guarded("clearing the local clipboard is best effort", [&] {
            if (clipboard_driver_) clipboard_driver_->set_text("");
        });
    }
    owner().clipboard_state(clipboard_enabled_ ? 1 : 0);
}

void decoder::set_keyboard_mode_(decoder_keyboard_mode mode) {
    TARQ_CHECK_ON(executor_.pair());
    // Mapped before the comparison, so asking for automatic while local is set changes nothing.
    if (mode == decoder_keyboard_mode::automatic) mode = decoder_keyboard_mode::local;
    if (keyboard_mode_.load() == static_cast<int32_t>(mode)) return;
    keyboard_mode_ = static_cast<int32_t>(mode);
    layout_changed_();
}

void decoder::report_unicode_state() {
    owner().unicode_state(unicode_keys_supported_.load(), unicode_clipboard_,
                          static_cast<decoder_keyboard_mode>(keyboard_mode_.load()),
                          unicode_keys());
}

} // namespace vask
