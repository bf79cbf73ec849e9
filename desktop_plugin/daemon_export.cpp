// The daemon's entry in libscreenrelay, called by the vask_daemon launcher:
// the plug-in's, since the release date it passes is the plug-in's.
#include "daemon/entry/daemon_entry.h"
#include "daemon/entry/exit_status.h"
#include "desktop_plugin/plugin/descriptor.h"

// Nothing thrown may reach the launcher: a failure that a mode lets escape
// ends the process as any other failure of the tool.
extern "C" __attribute__((visibility("default"))) int32_t VASKDaemon() {
    try {
        return daemon_entry::run(plugin::release_date());
    } catch (...) {
        return daemon_exit::tool_other_failure;
    }
}
