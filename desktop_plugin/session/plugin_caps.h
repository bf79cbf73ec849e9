// desktop::plugin_caps: what the peer plug-in announced of itself ("handles"
// commands) and its monitors ("my_monitors"). One per connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "foundation/base/mutex.h"
#include "foundation/base/refcount.h"

namespace desktop {

struct monitor_rect {
    int64_t left = 0, top = 0, right = 0, bottom = 0;
    std::string name;
};
using monitor_map = std::map<int32_t, monitor_rect>;

class plugin_caps : public tarq::refc_obj_class {
  public:
    // Written by the command handler on the host's thread; read on any thread.
    using flag = std::atomic<uint8_t>;
    flag req_control_f12{0}, unicode_keyboard{0}, admin_mode{0}, elevated{0}, can_handle_black{0},
        clipboard{0}, pointer_image{0}, is_admin{0}, creds_always{0}, is_elevated{0}, is_vista{0},
        restart_active{0}, can_handle_restart{0}, req_show_control{0}, req_show_hi_color{0},
        reboot_norm{0}, reboot_safe{0}, desktop_driver{0};

    // The monitor ids and map are guarded by lock.
    tarq::rec_mutex lock;
    std::vector<int32_t> monitor_ids;
    monitor_map monitors;
};

} // namespace desktop
