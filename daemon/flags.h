// The daemon's feature flags, each defined once and declared off (the
// compiled-in table gives the defaults); a flag that two source files test is
// declared twice (the last argument). Every file that includes this emits them
// all ("used"), so each flag reaches the flag module at start-up; those
// without a reader here guard code of other platforms.
#pragma once

#include "foundation/flag/static_item.h"

namespace daemon_impl::flags {

[[gnu::used]] inline const flag::static_item version_3("2023-09-19 LIB-1386 raise daemon version 3",
                                                       false, 2);
[[gnu::used]] inline const flag::static_item
    daemon_v2_update("2023-09-18 LIB-1386 daemon v2 update", false);
[[gnu::used]] inline const flag::static_item
    raise_version("2021-07-21 LIB-1191 raise daemon version on unix", false, 2);
[[gnu::used]] inline const flag::static_item
    start_only_executables("2021-07-19 LIB-1191 start only executables", false);
[[gnu::used]] inline const flag::static_item
    fail_on_setup("2021-07-21 LIB-1191 fail on setup package", false);
[[gnu::used]] inline const flag::static_item
    daemon_v2("2023-10-16 PELMORA-6390 switch to vask daemon v2", false);
[[gnu::used]] inline const flag::static_item
    delete_first("2024-02-09 PELMORA-6539 call delete before copy on unix", false);
[[gnu::used]] inline const flag::static_item
    sudo_option("2020-02-04 LIB-1075 run service install as root", false);
[[gnu::used]] inline const flag::static_item
    check_issues_option("2020-09-02 LIB-1131 add check issues", false);
[[gnu::used]] inline const flag::static_item
    filter_options("2019-12-03 LIB-999 filter unknown options", false);
[[gnu::used]] inline const flag::static_item
    recreate_folder("2022-11-30 LIB-1304 recreate notification folder on startup", false);
[[gnu::used]] inline const flag::static_item
    limit_agent_check("2021-07-19 LIB-1190 limit agent check to 5s", false);
[[gnu::used]] inline const flag::static_item
    console_decision("2021-07-23 LIB-1193 decide on console session on unix", false);

// Without a reader on Linux.
[[gnu::used]] inline const flag::static_item
    osx_service_monitor("2021-06-13 TESSALY-1663 remove monitor from osx service", false);
[[gnu::used]] inline const flag::static_item
    version_check_on_win("2023-09-19 LIB-1386 check daemon version on win", false);
[[gnu::used]] inline const flag::static_item
    executable_detection("2021-07-21 LIB-1191 fix executable detection", false);

} // namespace daemon_impl::flags
