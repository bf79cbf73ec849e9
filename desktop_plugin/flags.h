// The desktop plug-in's feature flags, each defined once and declared off (the
// compiled-in table gives the defaults); the remote resolution, whiteboard
// pointer and metrics flags are the codec's (codec/common/flags.h). A flag that
// several source files test is declared that many times (the last argument).
// Every file that includes this emits them all ("used"), so each flag reaches
// the flag module at start-up; those without a reader here guard code of other
// platforms.
#pragma once

#include "foundation/flag/static_item.h"

namespace desktop::flags {

[[gnu::used]] inline const flag::static_item
    best_quality_default("2024-06-14 PELMORA-6647 switch to best_quality desktop stream by default",
                         false);
[[gnu::used]] inline const flag::static_item
    clear_clipboard_at_end("2020-11-10 PELMORA-5584 clear remote clipboard when session ends",
                           false, 2);
[[gnu::used]] inline const flag::static_item
    direct_keys("2022-08-17 LIB-1269 allow direct keys in qt input proxy", false);
[[gnu::used]] inline const flag::static_item
    driver_names("2024-03-29 PELMORA-6634 fix select VASK desktop driver name", false, 2);
[[gnu::used]] inline const flag::static_item
    improved_ref("2022-12-12 LIB-1308 improve input proxy ref", false);
[[gnu::used]] inline const flag::static_item
    monitor_shortcuts("2024-07-09 PELMORA-6400 add monitor shortcuts", false, 4);
[[gnu::used]] inline const flag::static_item
    no_restart_for_operator("2024-07-08 PELMORA-6704 disable rnr in operator mode", false);
[[gnu::used]] inline const flag::static_item
    new_direct_keys_text("2022-10-10 PELMORA-6131 update direct keys setting text", false);
[[gnu::used]] inline const flag::static_item
    prefer_rfb_key("2020-06-23 LIB-1117 prefer rfb_key to rfb_key_w", false);
[[gnu::used]] inline const flag::static_item
    qt_interpreter("2021-01-03 PELMORA-5624 linux use qt im interpreter", false);
[[gnu::used]] inline const flag::static_item
    remote_message_context("2024-04-26 PELMORA-6632 disable streaming on wasm", false);
[[gnu::used]] inline const flag::static_item
    session_invitation("2022-09-23 PELMORA-6119 update session invitation", false);
[[gnu::used]] inline const flag::static_item
    show_all_monitors("2022-07-20 PELMORA-6058 always show available monitors in topbar", false);
[[gnu::used]] inline const flag::static_item
    resolution_metrics("2023-01-03 PELMORA-6193 optimize resolution metrics v4", false);
[[gnu::used]] inline const flag::static_item shortcut_hot_reload(
    "2024-07-09 PELMORA-6400 add support for keyboard and monitor shortcut settings hot reload",
    false);

[[gnu::used]] inline const flag::static_item
    azuread_usernames("2021-04-19 PELMORA-5745 read azuread usernames", false);
[[gnu::used]] inline const flag::static_item streaming_reply(
    "2024-09-12 PELMORA-6804 show msg on both sides when operator requests streaming", false);

[[gnu::used]] inline const flag::static_item
    query_xdg_session("2020-10-28 LIB-1142 query xdg session", false);
[[gnu::used]] inline const flag::static_item
    control_request_fut("2024-02-10 PELMORA-6540 handle desktop control request in fut", false);

// Without a reader on Linux.
[[gnu::used]] inline const flag::static_item
    creds_always("2021-05-10 PELMORA-5768 detect creds_always on win", false);
[[gnu::used]] inline const flag::static_item
    fix_creds_always("2022-02-27 PELMORA-5974 fix detect creds_always", false);
[[gnu::used]] inline const flag::static_item
    win95_monitor_power("2021-10-19 LIB-1211 control the use of win95 monitor power api", false);
[[gnu::used]] inline const flag::static_item
    ios_stream_runner("2021-02-25 PELMORA-5642 ios use default stream_runner", false);
[[gnu::used]] inline const flag::static_item
    metrics_in_cmdline("2023-10-03 LIB-1391 share metrics in cmdline", false);

} // namespace desktop::flags
