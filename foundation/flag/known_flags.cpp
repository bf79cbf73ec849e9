// The compiled-in flag table: every flag the product line knew when this
// library was built, with its release state and default. It is code, not
// data: one straight run of registry calls, in ascending byte order of the
// flag text within each run. Every flag that this library declares is a row;
// the other rows are a representative share of the product's.
#include "foundation/flag/registry.h"

namespace flag {

// create_local_registry() calls this before it binds the declared items, so declare() finds the
// row already there and the row's default stands over the one in the declaration. A call that
// meets a new key also reads that key from storage, so stored values are in place once the run
// ends. The rows are entered as static: the registry keeps the tag and name pointers without
// copying the text, so both must be string literals or live as long as the registry.
void register_known_flags(init_item_api_v1* r) {
    // Removed flags: permanently on.
    r->add_removed("2017-03-16 PELMORA-1003 initial flag registry");
    // add_removed() enters the row with its default on and then marks it, which takes it out of
    // for_each() and lists it in for_each_removed(). It leaves the source queue alone: an
    // add_source() placed before one of these rows would end up on the next add() row.
    r->add_removed("2018-05-02 LIB-612 use netbuf for packets");
    r->add_removed("2019-01-21 DUNVEL-288 sign installer packages");
    r->add_removed("2020-04-14 QUIBY-17 report plugin load time");
    // Giving a name from this run to add() as well makes no second item. The removed item is
    // returned, still marked, and gets the note "already removed", so a flag that moves up here
    // has to leave the runs below.
    r->add_removed("2021-09-21 TESSALY-1701 drop legacy audit sink");

    // Rows with a release number or a state.
    r->add_source("libs/vask/linux", "cpp");
    // add() takes all the sources queued since the previous add() and empties the queue, so
    // add_source() has to come between the previous row and its own. This item is filed under the
    // pair of libs/vask/linux and cpp.
    r->add(true, "bug", "2019-03-18 LIB-997 draw missing whiteboard lines", false);
    r->add_source("plugins/desktop/daemon", "cpp");
    // The registry keeps the tag as text and draws nothing from it. Whether a row starts on is
    // decided by the last argument (and development mode), so a new release number does not by
    // itself turn a flag on.
    r->add(true, "4.4.2031", "2019-12-03 LIB-999 filter unknown options", true);
    r->add_source("libs/vask/linux", "cpp");
    r->add(true, "4.4.2031", "2019-12-14 LIB-1064 improve vask on linux", true);
    r->add_source("libs/vask/linux", "cpp");
    r->add(true, "4.4.2031", "2019-12-14 LIB-1064 reimplement linux clipboard driver", true);
    r->add_source("libs/vask/linux", "cpp");
    r->add(true, "4.4.2031", "2019-12-14 LIB-1064 reimplement linux keyboard driver", true);
    r->add_source("plugins/desktop/daemon", "cpp");
    r->add(true, "4.4.2104", "2020-02-04 LIB-1075 run service install as root", true);
    r->add_source("libs/vask", "cpp");
    r->add(true, "4.4.2104", "2020-03-20 LIB-1087 preserve requested region when retrying grab",
           true);
    r->add_source("libs/vask", "cpp");
    r->add(true, "4.4.2110", "2020-03-23 LIB-1091 forward flags to proxy", true);
    r->add_source("libs/vask", "cpp");
    r->add(true, "4.4.2110", "2020-03-27 LIB-1088 skip frame alloc in backbuffer", true);
    r->add_source("libs/vask", "cpp");
    // The whole text, normalized, is the key for lookups and stored values. Spaces, hyphens and
    // underscores all become one underscore, so this one ends in prefer_rfb_key_to_rfb_key_w.
    // Rewording a row gives it a new key, and a value stored under the old key is no longer found.
    r->add(true, "4.4.2110", "2020-06-23 LIB-1117 prefer rfb_key to rfb_key_w", true);
    r->add_source("plugins/desktop/daemon", "cpp");
    r->add(true, "4.4.2104", "2020-09-02 LIB-1131 add check issues", true);
    r->add_source("plugins/desktop", "cpp");
    r->add(true, "4.4.2104", "2020-10-28 LIB-1142 query xdg session", true);
    r->add_source("plugins/desktop", "cpp");
    r->add(true, "4.4.2104", "2020-11-10 PELMORA-5584 clear remote clipboard when session ends",
           true);
    r->add_source("libs/tarq", "cpp");
    // Capitals are lowered without splitting the word: EnumPageFiles becomes enumpagefiles in the
    // key, not enum_page_files. A lookup that spells it with spaces or underscores misses this
    // row.
    r->add(true, "4.4.2104", "2020-12-02 LIB-1144 use EnumPageFiles", true);
    r->add_source("libs/tarq", "cpp");
    r->add(true, "4.4.2332", "2020-12-17 LIB-1149 linux glibc in os_version", true);
    r->add_source("libs/vask", "cpp");
    r->add(true, "4.4.2116", "2021-01-03 PELMORA-5624 linux use qt im interpreter", true);
    r->add_source("libs/vask", "cpp");
    r->add(true, "4.4.2116", "2021-01-12 PELMORA-5663 viewer host key", true);
    r->add_source("libs/vask/linux", "cpp");
    // An earlier row has the same description, but the text in front of it differs and is part of
    // the key. The two are separate flags with separate stored values.
    r->add(true, "4.4.2116", "2021-01-28 LIB-1159 reimplement linux keyboard driver", true);
    r->add_source("libs/vask", "cpp");
    r->add(true, "4.4.2332", "2021-02-19 LIB-1164 call show_focused_flush after 150ms", true);
    r->add_source("libs/vask", "cpp");
    r->add(true, "4.4.2332", "2021-02-19 LIB-1164 delay user inputs after clipboard", true);
    r->add_source("plugins/desktop", "cpp");
    r->add(true, "4.4.2116", "2021-02-25 PELMORA-5642 ios use default stream_runner", true);
    r->add_source("libs/vask", "cpp");
    r->add(true, "4.4.2332", "2021-02-28 LIB-1164 wait for focus on mouse down", true);
    r->add_source("libs/vask", "cpp");
    r->add(true, "4.4.2116", "2021-03-09 LIB-1171 improve support for rgb pixels", true);
    r->add_source("libs/vask/linux", "cpp");
    r->add(true, "4.4.2116", "2021-03-29 LIB-1176 improve vask on linux2", true);
    r->add_source("plugins/desktop", "cpp");
    r->add(true, "4.4.2116", "2021-04-19 PELMORA-5745 read azuread usernames", true);
    r->add_source("client/login", "java");
    r->add(true, "4.4.2116", "2021-05-04 TESSALY-1650 faster login screen", true);
    r->add_source("plugins/desktop", "cpp");
    r->add(true, "4.4.2116", "2021-05-10 PELMORA-5768 detect creds_always on win", true);
    r->add_source("plugins/desktop/daemon", "cpp");
    r->add(true, "4.4.2116", "2021-06-13 TESSALY-1663 remove monitor from osx service", true);
    r->add_source("plugins/desktop/daemon", "cpp");
    r->add(true, "4.4.2116", "2021-07-19 LIB-1190 limit agent check to 5s", true);
    r->add_source("plugins/desktop/daemon", "cpp");
    r->add(true, "4.4.2116", "2021-07-19 LIB-1191 start only executables", true);
    r->add_source("plugins/desktop/daemon", "cpp");
    r->add(true, "4.4.2116", "2021-07-21 LIB-1191 fail on setup package", true);
    r->add_source("plugins/desktop/daemon", "cpp");
    r->add(true, "4.4.2116", "2021-07-21 LIB-1191 fix executable detection", true);
    r->add_source("plugins/desktop/daemon", "cpp");
    r->add(true, "4.4.2116", "2021-07-21 LIB-1191 raise daemon version on unix", true);
    r->add_source("plugins/desktop/daemon", "cpp");
    r->add(true, "4.4.2116", "2021-07-23 LIB-1193 decide on console session on unix", true);
    r->add_source("plugins/desktop", "cpp");
    r->add(true, "4.4.2116", "2021-10-19 LIB-1211 control the use of win95 monitor power api",
           true);
    r->add_source("libs/tarq", "cpp");
    // A row that is off here still gets a default of on in development mode, as registry_add()
    // uses dflt || development_mode_: false || true is true. Rows that are already on do not
    // change.
    r->add(true, "p3-misc", "2021-11-08 LIB-1215 fix strip non latin1 depr", false);
    r->add_source("libs/vask", "cpp");
    // This row and the next two share their leading text, so the description orders them: change,
    // fix, read. Registration itself would work in another order, except when two rows normalize
    // to the same key: the first one then keeps its default and tag, and the second only returns
    // it.
    r->add(true, "4.4.2332", "2021-11-26 LIB-1217 change CPU throttling", true);
    r->add_source("libs/vask", "cpp");
    r->add(true, "4.4.2332", "2021-11-26 LIB-1217 fix CPU times", true);
    r->add_source("libs/vask", "cpp");
    r->add(true, "4.4.2332", "2021-11-26 LIB-1217 read skip throttling", true);
    r->add_source("libs/vask/linux", "cpp");
    r->add(true, "4.4.2147", "2022-01-25 LIB-1228 check empty display list", true);
    r->add_source("plugins/desktop", "cpp");
    r->add(true, "4.4.2147", "2022-02-27 PELMORA-5974 fix detect creds_always", true);
    r->add_source("client/metrics", "java");
    r->add_source("server/telemetry", "pl");
    // Two sources are queued for this row, so the item is filed under client/metrics with java and
    // under server/telemetry with pl. for_each_source() reports it once for each.
    r->add(true, "p2-misc", "2022-03-08 DUNVEL-1422 batch telemetry uploads", false);
    r->add_source("libs/vask/linux", "cpp");
    r->add(true, "4.4.2147", "2022-07-06 LIB-1258 clear the last draw line on linux", true);
    r->add_source("libs/vask", "cpp");
    // The tag is lower than those of the rows around it. That is in order, since rows are sorted
    // by flag text and not by release.
    r->add(true, "4.4.2116",
           "2022-07-12 LIB-1258 clear the remote canvas on linux when session ends", true);
    r->add_source("plugins/desktop", "cpp");
    r->add(true, "4.4.2147", "2022-07-20 PELMORA-6058 always show available monitors in topbar",
           true);
    r->add_source("libs/vask", "cpp");
    r->add_source("libs/vask/linux", "cpp");
    r->add(true, "4.4.2234", "2022-08-02 LIB-1263 add whiteboard proxy on linux", true);
    r->add_source("libs/vask", "cpp");
    r->add(true, "4.4.2234", "2022-08-17 LIB-1269 allow direct keys in qt input proxy", true);
    r->add_source("libs/vask", "cpp");
    r->add(true, "4.4.2234", "2022-09-13 PELMORA-6049 turn off black screen on session end", true);
    r->add_source("plugins/desktop", "cpp");
    r->add(true, "4.4.2147", "2022-09-23 PELMORA-6119 update session invitation", true);
    r->add_source("plugins/desktop", "cpp");
    r->add_source("client/desktop_settings", "qtui");
    r->add(true, "4.4.2147", "2022-10-10 PELMORA-6131 update direct keys setting text", true);
    r->add_source("plugins/desktop", "cpp");
    r->add_source("libs/vask", "cpp");
    r->add(true, "4.4.2234", "2022-10-24 PELMORA-6145 change remote resolution v4", true);
    r->add_source("plugins/desktop", "cpp");
    r->add_source("libs/vask", "cpp");
    r->add(true, "4.4.2234", "2022-11-01 PELMORA-6151 update whiteboard pointer", true);
    r->add_source("libs/vask", "cpp");
    // The default does not touch what is stored. The item starts with two separate facts: default
    // off, and the 1, -1 or 0 that storage returns for its key.
    r->add(true, "p2-misc", "2022-11-08 PELMORA-6155 update input method on layout change", false);
    r->add_source("plugins/desktop/daemon", "cpp");
    r->add(true, "4.4.2147", "2022-11-30 LIB-1304 recreate notification folder on startup", true);
    r->add_source("libs/vask", "cpp");
    r->add(true, "4.4.2234", "2022-12-12 LIB-1308 improve input proxy ref", true);
    r->add_source("plugins/desktop", "cpp");
    r->add(true, "4.4.2234", "2023-01-03 PELMORA-6193 optimize resolution metrics v4", true);
    r->add_source("client/contacts", "script");
    r->add(true, "4.4.2234", "2023-02-14 QUIBY-33 compact contact list", true);
    r->add_source("libs/tarq", "cpp");
    r->add(true, "4.4.2234", "2023-04-11 LIB-1344 fix get_config_dir_ex on unix", true);
    r->add_source("libs/vask/linux", "cpp");
    r->add(true, "p2-misc", "2023-05-18 PELMORA-6281 fix marker placed without mouse click", false);
    r->add_source("client/net", "cpp");
    r->add(true, "stalled-qa", "2023-06-19 OSTRIK-7 retry dns lookups", false);
    r->add_source("plugins/desktop/daemon", "cpp");
    r->add(true, "4.4.2234", "2023-09-18 LIB-1386 daemon v2 update", true);
    r->add_source("plugins/desktop/daemon", "cpp");
    r->add(true, "4.4.2234", "2023-09-19 LIB-1386 check daemon version on win", true);
    r->add_source("plugins/desktop/daemon", "cpp");
    r->add(true, "4.4.2234", "2023-09-19 LIB-1386 raise daemon version 3", true);
    r->add_source("libs/tarq", "cpp");
    r->add(true, "4.4.2332", "2023-09-19 LIB-1388 dll full path", true);
    r->add_source("plugins/desktop", "cpp");
    r->add(true, "4.4.2234", "2023-10-03 LIB-1391 share metrics in cmdline", true);
    r->add_source("plugins/desktop/daemon", "cpp");
    r->add(true, "4.4.2234", "2023-10-16 PELMORA-6390 switch to vask daemon v2", true);
    r->add_source("libs/vask", "cpp");
    r->add(true, "p1-misc", "2023-11-10 PELMORA-6238 decoder read keyboard state", false);
    r->add_source("libs/vask", "cpp");
    r->add(true, "p1-misc", "2023-11-10 PELMORA-6238 send remote keyboard state", false);
    r->add_source("client/chat", "script");
    r->add_source("client/chat", "html");
    // Both sources have the same path and differ only in language. Items are filed by the pair, so
    // both entries stay: client/chat with script and client/chat with html.
    r->add(true, "p9-blocked", "2024-01-30 PELMORA-6502 preview chat attachments", false);
    r->add_source("plugins/desktop", "cpp");
    r->add_source("libs/vask", "cpp");
    r->add_source("client/metrics", "java");
    // All three queued sources belong to this row. A new row put between them and this call would
    // take those queued so far and leave this one with the rest.
    r->add(true, "4.4.2332", "2024-02-01 PELMORA-6489 add new metrics to vask", true);
    r->add_source("plugins/desktop/daemon", "cpp");
    r->add(true, "4.4.2332", "2024-02-09 PELMORA-6539 call delete before copy on unix", true);
    r->add_source("plugins/desktop", "cpp");
    r->add(true, "4.4.2332", "2024-02-10 PELMORA-6540 handle desktop control request in fut", true);
    r->add_source("libs/tarq", "cpp");
    r->add(true, "4.4.2332", "2024-02-15 LIB-1435 use constexpr verbose logs", true);
    r->add_source("libs/vask", "cpp");
    r->add(true, "4.4.2332", "2024-03-19 LIB-1445 disconnect stream on internal error", true);
    r->add_source("libs/vask", "cpp");
    r->add(true, "4.4.2332", "2024-03-19 LIB-1445 fix possible crash in rfb init", true);
    r->add_source("plugins/desktop", "cpp");
    r->add(true, "4.4.2332", "2024-03-29 PELMORA-6634 fix select VASK desktop driver name", true);
    r->add_source("plugins/desktop", "cpp");
    r->add(true, "4.4.2332", "2024-04-26 PELMORA-6632 disable streaming on wasm", true);
    r->add_source("plugins/desktop", "cpp");
    r->add_source("client/desktop_settings", "script");
    r->add(true, "4.4.2332",
           "2024-06-14 PELMORA-6647 switch to best_quality desktop stream by default", true);
    r->add_source("libs/vask", "cpp");
    r->add(true, "4.4.2332", "2024-06-26 LIB-1469 check cpu burn", true);
    r->add_source("plugins/desktop", "cpp");
    r->add(true, "4.4.2332", "2024-07-08 PELMORA-6704 disable rnr in operator mode", true);
    r->add_source("plugins/desktop", "cpp");
    r->add_source("libs/vask", "cpp");
    r->add_source("client/desktop_settings", "script");
    r->add(true, "4.4.2332", "2024-07-09 PELMORA-6400 add monitor shortcuts", true);
    r->add_source("plugins/desktop", "cpp");
    // The compiler joins the two literals into one name, so the space that ends the first one
    // matters. Without it the key would hold settingshot_reload in place of settings_hot_reload,
    // and a value stored for the flag would not be found.
    r->add(true, "4.4.2332",
           "2024-07-09 PELMORA-6400 add support for keyboard and monitor shortcut settings "
           "hot reload",
           true);
    r->add_source("server/audit", "pl");
    r->add(true, "deployed", "2024-08-01 HARNET-4 forward audit events", false);
    r->add_source("libs/tarq", "cpp");
    r->add(true, "4.4.2332", "2024-08-21 LIB-1480 desktop dir localization linux", true);
    r->add_source("libs/vask", "cpp");
    r->add(true, "4.4.2332",
           "2024-09-06 PELMORA-6791 add warning message for shortcuts with same key combination",
           true);
    r->add_source("plugins/desktop", "cpp");
    r->add(true, "4.4.2332",
           "2024-09-12 PELMORA-6804 show msg on both sides when operator requests streaming", true);

    // Rows without a tag.
    r->add_source("client/reports", "java");
    // A null tag is kept as no tag. If the same name is added again with a tag, the item stays
    // untagged and gets the note "tag changed". The sort order starts afresh with this run, so a
    // new untagged flag is placed by its text among these rows only.
    r->add(true, nullptr, "2018-11-05 TOBREL-2 export session report", false);
    r->add_source("libs/vask/linux", "cpp");
    r->add(true, nullptr, "2024-05-17 PELMORA-6616 wayland streaming", false);
    r->add_source("libs/vask", "cpp");
    r->add(true, nullptr, "2024-06-05 PELMORA-6662 wayland multi monitor support", false);
    r->add_source("libs/vask/linux", "cpp");
    r->add(true, nullptr,
           "2024-07-26 LIB-1475 update linux whiteboard implementation to use pointer image",
           false);
    r->add_source("libs/vask/linux", "cpp");
    r->add(true, nullptr, "2024-09-12 LIB-1489 improve linux whiteboard multiple monitor support",
           false);
    r->add_source("client/setup", "script");
    // The run has to end with an add(). A source queued after it would stay pending and be
    // attached to the first row that is added to the registry later on.
    r->add(true, nullptr, "2024-09-26 ZARNSTART-1 first run wizard", false);
}

} // namespace flag
