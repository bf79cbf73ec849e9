// vask::encoder_input: the viewer's keys and pointer as the encoder injects
// them into the desktop. It keeps the forbidden-key rules' view of the held
// keys, the keys and buttons injected and not yet released, and releases them
// when control ends. Part of the encoder and used on its executor thread only.
#pragma once

#include <cstdint>
#include <map>

#include "codec/common/rect.h"
#include "foundation/log/log_limiter.h"

namespace vask {

class desktop_driver;
struct encoder_settings;
struct key_event;
struct pointer_event;

class encoder_input {
  public:
    // The encoder's state at one event. A null driver fails as a null
    // reference once an event is to be injected.
    struct gate {
        desktop_driver* driver;
        const encoder_settings& settings;
        bool user_active;
        bool allowed_app;

        // The local user is active or another application is in front.
        bool control_prevented() const { return user_active || !allowed_app; }
    };

    // A key the encoder accepted (keyboard control on, a kind it reads): the
    // forbidden-key rules, then the injection unless control is prevented.
    void key(const key_event& event, const gate& g);
    // A pointer event inside the desktop with mouse control on.
    void pointer(const pointer_event& event, const gate& g);
    // Releases the keys and buttons injected so far, keys in ascending order.
    void release_held(desktop_driver* driver);

  private:
    void inject_key(desktop_driver& driver, bool down, uint16_t kind, uint32_t key);

    std::map<uint32_t, int> pressed_keys_; // injected and not released
    std::map<uint32_t, int> filter_keys_;  // held, as the forbidden-key rules see them
    int32_t raise_count_ = 0;
    uint8_t last_buttons_ = 0;
    Point press_pos_;
    uint8_t injected_buttons_ = 0;
    Point injected_pos_;
    tarq::log_limiter peer_lines_; // lines the viewer can provoke with every key
};

} // namespace vask
