/*
 * Decides which of the viewer's key and pointer events reach the desktop driver and remembers what
 * has to be undone later. A key first passes the forbidden-key rules, whose view of the held keys
 * is kept up even while control is prevented, and then goes to the injection, which records
 * pressed keysyms. Pointer events go on to the driver or, while control is prevented, can end as
 * one replayed click. Keysyms and buttons are recorded before the driver call, since the release
 * step works from those records alone.
 */
#include "codec/server/encoder_input.h"

#include <chrono>
#include <thread>

#include "codec/common/debug.h"
#include "codec/common/messages.h"
#include "codec/server/desktop_driver.h"
#include "codec/server/encoder_settings.h"
#include "foundation/base/exception.h"
#include "foundation/log/log.h"

namespace vask {

namespace {

constexpr tarq::log_ctx encoder_log("vask_encoder");

constexpr uint32_t key_alt_l = 0xffe9;
constexpr uint32_t key_tab = 0xff09;
constexpr uint32_t key_kp_tab = 0xff89;
constexpr int64_t raise_sleep_ms = 150;

// The keysym of a Unicode code point: Latin-1 keeps its value, the rest
// takes the 0x01000000 plane.
uint32_t keysym_of(uint32_t code_point) {
    if ((code_point >= 0x20 && code_point <= 0x7e) || (code_point >= 0xa0 && code_point <= 0xff))
        return code_point;
    return 0x01000000u | code_point;
}

desktop_driver& need(desktop_driver* driver) {
    if (!driver) tarq::raise_error_in("get");
    return *driver;
}

} // namespace

// A blocked press is not entered in filter_keys_, so its release is dropped as well. Take a switch
// rule for Tab under Alt, an application filter and an inactive local user: Alt down is held, Tab
// down is blocked and makes raise_count_ 1, Tab up is dropped, and Alt up empties the map, is
// injected and leads to raise_allowed_app(1).
void encoder_input::key(const key_event& event, const gate& g) {
    const bool down = event.down != 0;
    // Forbidden-key rules see Unicode keys by their keysym.
    const uint32_t keysym = event.kind == key_kind_unicode ? keysym_of(event.key) : event.key;
    int32_t raise = 0;
    if (down) {
        for (const key_filter_rule& rule : g.settings.key_filters) {
            if (rule.key != keysym) continue;
            bool held = true;
            for (const auto& [modifier, unused] : rule.down)
                held = held && filter_keys_.count(static_cast<uint32_t>(modifier)) != 0;
            if (held) {
                raise_count_ += rule.switch_app ? 1 : 0;
                TARQ_LOG_LIMITED(peer_lines_, "key is forbidden", encoder_log, "key is forbidden");
                return;
            }
        }
        filter_keys_[keysym] = 1;
    } else {
        const bool was_held = filter_keys_.erase(keysym) != 0;
        if (filter_keys_.empty() && raise_count_ != 0) {
            raise = (g.user_active || g.settings.app_filter.children.empty()) ? 0 : raise_count_;
            raise_count_ = 0;
        }
        if (!was_held) {
            TARQ_LOG_LIMITED(peer_lines_, "key is forbidden", encoder_log, "key is forbidden");
            return;
        }
    }
    if (!g.control_prevented()) inject_key(need(g.driver), down, event.kind, event.key);
    if (raise != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(raise_sleep_ms));
        TARQ_LOG(encoder_log, "raising allowed app");
        need(g.driver).raise_allowed_app(raise);
    }
}

void encoder_input::inject_key(desktop_driver& driver, bool down, uint16_t kind, uint32_t key) {
    if (debug_on(debug_encoder)) TARQ_LOG(encoder_log, "keyboard_event");
    if (kind == key_kind_keysym) {
        if (down) {
            pressed_keys_[key] = 1;
        } else {
            // Tabs still down go up before Alt does, so the desktop does not see Alt released with
            // Tab held.
            if (key == key_alt_l) {
                for (uint32_t tab : {key_tab, key_kp_tab}) {
                    if (pressed_keys_.erase(tab) == 0) continue;
                    if (debug_on(debug_encoder)) TARQ_LOG(encoder_log, "releasing tab");
                    driver.key_event(false, key_kind_keysym, tab);
                }
            }
            // Typed keys stay out of the log.
            if (pressed_keys_.erase(key) == 0)
                TARQ_LOG_LIMITED(peer_lines_, "not pressed: %1%", encoder_log, "not pressed: %1%",
                                 "-");
        }
    }
    driver.key_event(down, kind, key);
}

// A click that control prevented is replayed on an allowed application
// under the pointer, as a press and release where the button came up.
void encoder_input::pointer(const pointer_event& event, const gate& g) {
    const Point p = event.pos;
    desktop_driver& driver = need(g.driver);
    if (!g.control_prevented()) {
        if (g.settings.app_filter.children.empty() || driver.allowed_app_at(p, p)) {
            injected_buttons_ = event.buttons;
            injected_pos_ = p;
            driver.mouse_event(event.buttons, p);
        }
    } else if (last_buttons_ != 0 && event.buttons == 0 && !g.user_active && !g.allowed_app &&
               driver.allowed_app_at(press_pos_, p)) {
        // A press at 10,10 and a release at 12,11 have both points tested, then button 1 is
        // clicked at 12,11, whichever button the viewer used.
        TARQ_LOG(encoder_log, "faking mouse click on allowed app");
        driver.mouse_event(1, p);
        driver.mouse_event(0, p);
    }
    if (event.buttons != last_buttons_ && event.buttons != 0) press_pos_ = p;
    // Updated after the test above, which needs the previous mask to recognise a release.
    last_buttons_ = event.buttons;
}

void encoder_input::release_held(desktop_driver* driver) {
    if (!pressed_keys_.empty()) {
        TARQ_LOG(encoder_log, "releasing keys");
        std::map<uint32_t, int> keys;
        // The record is emptied before the driver calls, and also when there is no driver to call.
        keys.swap(pressed_keys_);
        if (driver)
            for (const auto& [key, unused] : keys)
                driver->key_event(false, key_kind_keysym, key);
    }
    if (injected_buttons_ != 0) {
        TARQ_LOG(encoder_log, "releasing mouse");
        injected_buttons_ = 0;
        if (driver) driver->mouse_event(0, injected_pos_);
    }
}

} // namespace vask
