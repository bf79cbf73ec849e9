// The Linux drivers' feature flags, each declared once and off (the
// compiled-in table gives the defaults); the whiteboard proxy flag is the
// codec's (codec/common/flags.h). Every file that includes this emits them all
// ("used"), so each flag reaches the flag module at start-up.
#pragma once

#include "foundation/flag/static_item.h"

namespace vask_linux::flags {

[[gnu::used]] inline const flag::static_item
    check_empty_list("2022-01-25 LIB-1228 check empty display list", false);
[[gnu::used]] inline const flag::static_item
    clear_last_line("2022-07-06 LIB-1258 clear the last draw line on linux", false);
[[gnu::used]] inline const flag::static_item
    improve_linux("2019-12-14 LIB-1064 improve vask on linux", false);
[[gnu::used]] inline const flag::static_item
    improve_linux2("2021-03-29 LIB-1176 improve vask on linux2", false);
[[gnu::used]] inline const flag::static_item
    item_list("2019-03-18 LIB-997 draw missing whiteboard lines", false);
[[gnu::used]] inline const flag::static_item
    marker_needs_click("2023-05-18 PELMORA-6281 fix marker placed without mouse click", false);
[[gnu::used]] inline const flag::static_item
    multi_monitor("2024-09-12 LIB-1489 improve linux whiteboard multiple monitor support", false);
[[gnu::used]] inline const flag::static_item
    pointer_image("2024-07-26 LIB-1475 update linux whiteboard implementation to use pointer image",
                  false);
[[gnu::used]] inline const flag::static_item
    reimplemented_clipboard("2019-12-14 LIB-1064 reimplement linux clipboard driver", false);
[[gnu::used]] inline const flag::static_item
    watched_keyboard("2019-12-14 LIB-1064 reimplement linux keyboard driver", false);
[[gnu::used]] inline const flag::static_item
    wayland_streaming("2024-05-17 PELMORA-6616 wayland streaming", false);
[[gnu::used]] inline const flag::static_item
    xkb_keyboard("2021-01-28 LIB-1159 reimplement linux keyboard driver", false);

} // namespace vask_linux::flags
