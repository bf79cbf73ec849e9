// Whether this machine offers what the daemon needs: busctl for agent
// activation, a logind seat, a loadable libsystemd and an X11 display manager.
#pragma once

#include <string>
#include <vector>

namespace daemon_tool {

struct environment_files {
    std::string busctl = "/usr/bin/busctl";
    std::string seat0 = "/run/systemd/seats/seat0";
    // Display-manager configurations, in the order they are tested.
    std::vector<std::string> display_managers = {"/etc/gdm/custom.conf", "/etc/gdm3/daemon.conf"};
};

// Appends one text per problem. True when busctl, seat0 and libsystemd are
// fine; what the display manager says is listed but does not change the verdict.
bool check_issues(std::vector<std::string>& issues);
bool check_issues(std::vector<std::string>& issues, const environment_files& files);

} // namespace daemon_tool
