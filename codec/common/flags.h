// The codec's feature flags, each defined once; the Linux drivers and the
// desktop plug-in share those they also test. Declared off but for the rgb
// pixels flag: the compiled-in table (foundation/flag/known_flags.cpp) gives
// the defaults, a host's module its own values. A flag that several source
// files of the library test is declared that many times (the last argument),
// so a host counts its uses as it does for the other plug-ins. Every file that
// includes this emits them all ("used"), so each flag reaches the flag module
// at start-up whether or not it is read; those without a reader here guard
// code of other platforms.
#pragma once

#include "foundation/flag/static_item.h"

namespace vask::flags {

[[gnu::used]] inline const flag::static_item
    black_screen_at_end("2022-09-13 PELMORA-6049 turn off black screen on session end", false);
[[gnu::used]] inline const flag::static_item
    change_throttling("2021-11-26 LIB-1217 change CPU throttling", false);
[[gnu::used]] inline const flag::static_item
    clear_canvas_at_end("2022-07-12 LIB-1258 clear the remote canvas on linux when session ends",
                        false);
[[gnu::used]] inline const flag::static_item cpu_burn_flag("2024-06-26 LIB-1469 check cpu burn",
                                                           false);
[[gnu::used]] inline const flag::static_item
    delay_inputs("2021-02-19 LIB-1164 delay user inputs after clipboard", false);
[[gnu::used]] inline const flag::static_item
    disconnect_on_error("2024-03-19 LIB-1445 disconnect stream on internal error", false);
[[gnu::used]] inline const flag::static_item
    early_clipboard_check("2021-02-19 LIB-1164 call show_focused_flush after 150ms", false);
[[gnu::used]] inline const flag::static_item fix_cpu_times("2021-11-26 LIB-1217 fix CPU times",
                                                           false);
[[gnu::used]] inline const flag::static_item
    fix_rfb_init("2024-03-19 LIB-1445 fix possible crash in rfb init", false);
[[gnu::used]] inline const flag::static_item
    forward_flags("2020-03-23 LIB-1091 forward flags to proxy", false);
[[gnu::used]] inline const flag::static_item
    input_method_on_layout("2022-11-08 PELMORA-6155 update input method on layout change", false);
[[gnu::used]] inline const flag::static_item
    new_metrics("2024-02-01 PELMORA-6489 add new metrics to vask", false, 6);
[[gnu::used]] inline const flag::static_item
    preserve_requested("2020-03-20 LIB-1087 preserve requested region when retrying grab", false);
[[gnu::used]] inline const flag::static_item
    read_keyboard_state_flag("2023-11-10 PELMORA-6238 decoder read keyboard state", false, 2);
[[gnu::used]] inline const flag::static_item
    read_skip_throttling("2021-11-26 LIB-1217 read skip throttling", false);
[[gnu::used]] inline const flag::static_item
    resolution_v4("2022-10-24 PELMORA-6145 change remote resolution v4", false, 5);
[[gnu::used]] inline const flag::static_item
    skip_back_buffer_alloc("2020-03-27 LIB-1088 skip frame alloc in backbuffer", false);
[[gnu::used]] inline const flag::static_item
    update_whiteboard_pointer("2022-11-01 PELMORA-6151 update whiteboard pointer", false, 2);
[[gnu::used]] inline const flag::static_item
    wait_for_focus("2021-02-28 LIB-1164 wait for focus on mouse down", false);
[[gnu::used]] inline const flag::static_item
    whiteboard_proxy("2022-08-02 LIB-1263 add whiteboard proxy on linux", false, 2);
[[gnu::used]] inline const flag::static_item
    send_keyboard_state("2023-11-10 PELMORA-6238 send remote keyboard state", false);

// Without a reader on Linux.
[[gnu::used]] inline const flag::static_item
    rgb_pixels("2021-03-09 LIB-1171 improve support for rgb pixels", true);
[[gnu::used]] inline const flag::static_item
    viewer_host_key("2021-01-12 PELMORA-5663 viewer host key", false);
[[gnu::used]] inline const flag::static_item shortcut_warning(
    "2024-09-06 PELMORA-6791 add warning message for shortcuts with same key combination", false);
[[gnu::used]] inline const flag::static_item
    wayland_multi_monitor("2024-06-05 PELMORA-6662 wayland multi monitor support", false);

} // namespace vask::flags
