/*
 * Answers a host request by copying the monitor names into a reply, which turns into an array only
 * when the first name is added.
 */
#include "desktop_plugin/plugin/basic_gui_actions.h"

#include "linux/get_monitors.h"

zarnjson::element basic_gui_actions::handle(const std::string& name, const zarnjson::element&) {
    zarnjson::element reply;
    if (name != "monitors") return reply;
    std::vector<vask_linux::monitor_entry> monitors;
    vask_linux::get_monitors(monitors);
    for (const vask_linux::monitor_entry& m : monitors) {
        zarnjson::element item;
        item.make_string() = m.name;
        reply.make_array().push_back(std::move(item));
    }
    return reply;
}
