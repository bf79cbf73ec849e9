// The daemon as a systemd system service: installing and removing it, the
// copy of its files into the install folder, the unit file, and the D-Bus
// session service file through which users' session buses start its agents.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace daemon_service {

class installation;

// Where systemd and the session buses look; tests point them elsewhere.
struct system_folders {
    std::string units = "/etc/systemd/system";
    std::string dbus_services = "/usr/share/dbus-1/services";
};
system_folders get_system_folders();
void set_system_folders(const system_folders& folders);

// "com." + the service name with "_" as "." and blanks removed.
std::string dbus_service_name();
std::string dbus_service_file();
std::string unit_file();

std::string unit_file_text(const std::vector<std::string>& exec_start);
std::string dbus_service_file_text(const std::string& executable);
// Writes the D-Bus session service file for the running executable.
void write_dbus_service_file();

// Exit codes as the tool returns them (daemon_exit); the credentials are
// not used, elevation goes through pkexec.
uint32_t install_service(const std::string& domain, const std::string& user,
                         const std::string& password);
uint32_t remove_service(bool from_service);
void copy_installation_files(installation& description);
// "systemctl daemon-reload"; a failure or non-zero status throws.
void systemd_daemon_reload();

} // namespace daemon_service
