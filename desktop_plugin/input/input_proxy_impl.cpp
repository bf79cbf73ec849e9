#include "desktop_plugin/input/input_proxy_impl.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "codec/common/debug.h"
#include "codec/common/key_kinds.h"
#include "desktop_plugin/flags.h"
#include "desktop_plugin/input/qt_keys.h"
#include "desktop_plugin/plugin/object_counters.h"
#include "foundation/log/log.h"

namespace vask_impl {

namespace {

constexpr tarq::log_ctx impl_log("input_proxy_impl");
constexpr tarq::log_ctx mouse_log("mouse_qt");
constexpr tarq::log_ctx raw_log("key_raw_");
constexpr tarq::log_ctx shortcut_log("input_proxy");

// RFB buttons: 1 left, 2 middle, 4 right; 8 and 16 the wheel's two directions.
constexpr uint32_t rfb_left = 1, rfb_middle = 2, rfb_right = 4;
constexpr uint32_t rfb_wheel_up = 8, rfb_wheel_down = 16;
constexpr uint32_t rfb_extra_0x40 = 0x40;
// A wheel notch is 15 degrees; the toolkit counts eighths of a degree.
constexpr int64_t eighths_per_degree = 8;
constexpr int64_t degrees_per_notch = 15;
// More notches than this in one event is not a wheel the user turned.
constexpr int64_t max_wheel_notches = 64;
constexpr std::size_t first_monitor_shortcut = 5;
constexpr uint64_t first_monitor_key = 0x31; // the digit "1"
constexpr std::size_t first_key_shortcut = 2;
constexpr std::size_t key_shortcut_count = 3;

uint32_t rfb_buttons(int32_t toolkit) {
    const auto t = static_cast<uint32_t>(toolkit);
    return (t & qt::left_button ? rfb_left : 0) | (t & qt::middle_button ? rfb_middle : 0) |
           (t & qt::right_button ? rfb_right : 0);
}

struct key_step {
    uint32_t down;
    uint32_t key;
};

} // namespace

input_proxy_impl::input_proxy_impl(tarq::refc_obj<vask::input_proxy> target)
    : target_(std::move(target)) {
    for (std::size_t i = first_key_shortcut; i < shortcut_count; ++i)
        shortcuts_[i].id = static_cast<uint32_t>(i);
    for (std::size_t i = first_monitor_shortcut; i < shortcut_count; ++i)
        shortcuts_[i].key_code = first_monitor_key + (i - first_monitor_shortcut);
    desktop::input_proxy_count.fetch_add(1);
}

input_proxy_impl::~input_proxy_impl() {
    desktop::input_proxy_count.fetch_sub(1);
}

template <class F> void input_proxy_impl::forward(F&& call) {
    try {
        tarq::refc_obj<vask::input_proxy> target;
        {
            tarq::lock_guard guard(lock_);
            target = target_;
        }
        if (target) call(*target.raw());
    } catch (...) {
        tarq::log_dropped("input_proxy", "the host never sees a failure of the decoder");
    }
}

bool input_proxy_impl::adjust_for_detach(bool on) {
    if (!on || !desktop::flags::improved_ref.enabled()) return on;
    tarq::lock_guard guard(lock_);
    return !detached_;
}

void input_proxy_impl::pointer(const vask::Point* position, uint32_t buttons) {
    if (!position) return;
    send_pointer(*position, buttons);
}

void input_proxy_impl::send_pointer(const vask::Point& position, uint32_t buttons) {
    forward([&](vask::input_proxy& t) { t.pointer(position, buttons); });
}

// The host's form packs kind and press into flags: kind * 2 + down.
void input_proxy_impl::key(uint32_t key, uint32_t flags) {
    send_key(flags >> 1, flags & 1, key);
}

void input_proxy_impl::send_key(uint32_t kind, uint32_t down, uint32_t key) {
    if (desktop::flags::direct_keys.enabled() && kind == vask::key_kind_keysym) {
        tarq::lock_guard guard(lock_);
        if (down)
            pressed_.insert(key);
        else
            pressed_.erase(key);
    }
    forward([&](vask::input_proxy& t) { t.key(kind, down, key); });
}

void input_proxy_impl::key_raw_(uint32_t kind, uint32_t down, uint32_t key) {
    // The key itself stays out of the log.
    if (vask::debug_on(vask::debug_decoder_in_kbd))
        TARQ_LOG(raw_log, "meth=%1% down=%2%", kind, down);
    {
        tarq::lock_guard guard(lock_);
        if (!recording_.empty()) recording_.insert(recording_.end(), {kind, down, key});
    }
    send_key(kind, down, key);
}

void input_proxy_impl::visible(bool on) {
    on = adjust_for_detach(on);
    if (!on) focus(false);
    forward([&](vask::input_proxy& t) { t.visible(on); });
}

void input_proxy_impl::focus(bool on) {
    on = adjust_for_detach(on);
    if (!on) release_all_keys();
    forward([&](vask::input_proxy& t) { t.focus(on); });
}

void input_proxy_impl::detach() {
    if (desktop::flags::improved_ref.enabled()) {
        tarq::lock_guard guard(lock_);
        detached_ = true;
    }
    input_proxy_impl::visible(false);
    tarq::refc_obj<vask::input_proxy> target;
    {
        tarq::lock_guard guard(lock_);
        target = std::move(target_);
    }
}

void input_proxy_impl::key_event(uint32_t type, uint32_t key, uint32_t modifiers,
                                 uint32_t character) {
    key_event_ex(type, key, modifiers, character, 0xFFFFFFFF, 0xFFFFFFFF);
}

bool input_proxy_impl::unicode_keys() {
    bool answer = false;
    forward([&](vask::input_proxy& t) { answer = t.unicode_keys(); });
    return answer;
}

bool input_proxy_impl::is_direct_key_rfb(uint32_t keysym) {
    class pressed_keys final : public direct_keys::vk_down {
      public:
        explicit pressed_keys(input_proxy_impl& p) : proxy_(p) {}
        bool operator()(uint32_t key) override {
            tarq::lock_guard guard(proxy_.lock_);
            return proxy_.pressed_.count(key) != 0;
        }

      private:
        input_proxy_impl& proxy_;
    } down(*this);
    return direct_keys_.match(keysym, down);
}

void input_proxy_impl::mouse_qt(uint32_t type, const vask::Point* position, int32_t value) {
    switch (type) {
    case mouse_release_reports_held:
        release_reports_held_ = true;
        return;
    case mouse_extra_none:
        extra_mask_ = 0;
        return;
    case mouse_extra_0x20:
        extra_mask_ = 0x20;
        return;
    case mouse_send_0x40:
        send_pointer(last_position_, buttons_ | rfb_extra_0x40);
        return;
    case mouse_extra_0xa0:
        extra_mask_ = 0xA0;
        return;
    default:
        break;
    }
    const uint32_t before = buttons_;
    bool handled = true;
    switch (type) {
    case qt::event_mouse_press:
    case qt::event_mouse_double_click:
        buttons_ |= rfb_buttons(value);
        break;
    case qt::event_mouse_release:
        if (release_reports_held_)
            buttons_ &= rfb_buttons(value);
        else
            buttons_ &= ~rfb_buttons(value);
        break;
    case qt::event_mouse_move:
    case qt::event_wheel:
        break;
    default:
        handled = false;
    }
    // The wheel happens where the pointer is, not where the event says.
    if (type != qt::event_wheel && position) last_position_ = *position;
    if (!handled) {
        TARQ_LOG(mouse_log, "unknown type %1%", type);
        return;
    }
    if (buttons_ != before && vask::debug_on(vask::debug_decoder_in_mouse))
        TARQ_LOG(mouse_log, "mask %1%", buttons_);
    const uint32_t mask = buttons_ | extra_mask_;
    if (type != qt::event_wheel) {
        send_pointer(last_position_, mask);
        return;
    }
    // 64 bits: the magnitude of INT32_MIN does not fit in 32.
    const int64_t magnitude = std::llabs(static_cast<int64_t>(value));
    const int64_t notches = std::min(
        ((magnitude + eighths_per_degree - 1) / eighths_per_degree + degrees_per_notch - 1) /
            degrees_per_notch,
        max_wheel_notches);
    const uint32_t direction = value >= 1 ? rfb_wheel_up : rfb_wheel_down;
    for (int64_t i = 0; i < notches; ++i) {
        send_pointer(last_position_, mask | direction);
        send_pointer(last_position_, mask);
    }
}

void input_proxy_impl::command(uint32_t code) {
    auto sequence = [&](const char* text, std::initializer_list<key_step> steps) {
        TARQ_LOG(impl_log, "%1%", text);
        release_all_keys();
        for (const key_step& s : steps)
            key_raw_(0, s.down, s.key);
    };
    switch (code) {
    case command_ctrl_alt_del:
        sequence("sending CAD seq", {{1, keysym::control_l},
                                     {1, keysym::alt_l},
                                     {1, keysym::delete_key},
                                     {0, keysym::delete_key},
                                     {0, keysym::alt_l},
                                     {0, keysym::control_l}});
        return;
    case command_win_lock:
        sequence("sending WIN lock seq",
                 {{1, keysym::super_l}, {1, 'l'}, {0, 'l'}, {0, keysym::super_l}});
        return;
    case command_win_r:
        sequence("sending WIN R seq",
                 {{1, keysym::super_l}, {1, 'r'}, {0, 'r'}, {0, keysym::super_l}});
        return;
    case command_record_start: {
        sequence("seq recording start", {});
        tarq::lock_guard guard(lock_);
        recording_.assign(1, static_cast<uint32_t>(std::time(nullptr)));
        return;
    }
    case command_record_stop: {
        sequence("seq recording stop", {});
        std::vector<uint32_t> recording;
        {
            tarq::lock_guard guard(lock_);
            recording.swap(recording_);
        }
        report_recording(std::move(recording));
        return;
    }
    case command_unpress:
        sequence("unpress", {});
        return;
    default:
        TARQ_LOG(impl_log, "unknown combo");
    }
}

void input_proxy_impl::report_recording(std::vector<uint32_t> recording) {
    if (recording.size() < 2) return;
    std::string json;
    std::size_t keys = 0;
    // After the start time, (kind, down, key) triples; a cut-off triple is ignored.
    for (std::size_t i = 1; i + 3 <= recording.size(); i += 3, ++keys) {
        if (!json.empty()) json += ',';
        json += "{\"method\":" + std::to_string(recording[i]) +
                ",\"down\":" + std::to_string(recording[i + 1]) +
                ",\"key\":" + std::to_string(recording[i + 2]) + "}";
    }
    {
        tarq::lock_guard guard(lock_);
        last_recording_ = "[" + json + "]";
    }
    // Recorded keys are typed keys: the log gets their number only.
    TARQ_LOG(impl_log, "recorded: %1% keys", static_cast<uint64_t>(keys));
}

std::string input_proxy_impl::last_recording() {
    tarq::lock_guard guard(lock_);
    return last_recording_;
}

bool input_proxy_impl::supports(uint32_t feature) {
    return feature == 0 || feature == 1;
}

void input_proxy_impl::set_shortcuts(bool monitor_shortcuts, bool shortcuts,
                                     const std::string& text_1, const std::string& text_2,
                                     const std::string& text_3) {
    for (std::size_t i = first_monitor_shortcut; i < shortcut_count; ++i)
        shortcuts_[i].enabled = monitor_shortcuts;
    const std::string* texts[key_shortcut_count] = {&text_1, &text_2, &text_3};
    for (std::size_t k = 0; k < key_shortcut_count; ++k) {
        shortcut_entry& entry = shortcuts_[first_key_shortcut + k];
        entry.enabled = shortcuts;
        if (!entry.enabled) continue;
        try {
            entry.key_code = parse_vk(*texts[k]);
        } catch (const tarq::exception&) {
            TARQ_LOG(shortcut_log, "invalid shortcut key: %1%", *texts[k]);
        }
    }
}

} // namespace vask_impl
