/*
 * Answers what the daemon is called and where its files lie, from fixed strings, feature flags and
 * two folder settings. One mutex guards the settings, and the paths built from them use copies
 * read through the getters. A separate atomic countdown turns repeated idle checks into a removal
 * of the service through service_setup, unless reset_idle refills it first.
 */
#include "daemon/install/installation.h"

#include "daemon/flags.h"
#include "daemon/install/runtime_path.h"
#include "daemon/install/service_setup.h"
#include "daemon/os/os_fs.h"
#include "foundation/fs/file_system.h"
#include "foundation/fs/path.h"
#include "foundation/log/log.h"

namespace daemon_service {

namespace {

const tarq::log_ctx daemon_log("daemon");
using daemon_impl::flags::daemon_v2;
using daemon_impl::flags::delete_first;

constexpr const char* service_name = "vask_daemon";
constexpr const char* service_description = "VASK Daemon for Pelmora";
constexpr const char* launcher_name = "vask_daemon";
constexpr uint32_t idle_check_delay_ms = 3600000;

std::string this_library_folder() {
    return tarq::get_directory(tarq::get_this_dll_path());
}

} // namespace

installation& installation::get() {
    // Created on first use and never deleted, so threads still running at process exit can go on
    // using it.
    static installation* const instance = new installation;
    return *instance;
}

std::string installation::name() {
    return service_name;
}

std::string installation::name_and_description(std::string& description) {
    description = service_description;
    return service_name;
}

bool installation::is_command_allowed(const std::string&) {
    return true;
}

std::string installation::executable_name() {
    return launcher_name;
}

std::vector<std::string> installation::command_line(const std::vector<std::string>& args,
                                                    bool installed_copy) {
    // With the default folder, {"--service"} and installed_copy true, the result is
    // "/opt/vask_daemon/vask_daemon", "--service".
    const std::string folder = installed_copy ? install_folder() : this_library_folder();
    std::vector<std::string> line{folder + "/" + executable_name()};
    line.insert(line.end(), args.begin(), args.end());
    return line;
}

bool installation::is_package_installed(const std::string& package_id) {
    const std::string folder = packages_folder(package_id);
    // A plain file at that path does not count as a package. An empty id tests the packages folder
    // itself.
    return daemon_impl::exists(folder) && !daemon_impl::is_file(folder);
}

std::string installation::install_folder() {
    std::lock_guard<std::mutex> g(settings_mutex_);
    return install_folder_;
}

std::string installation::packages_folder(const std::string& package_id) {
    // install_folder() takes settings_mutex_ itself. Holding that mutex here too would deadlock,
    // because it is not recursive.
    std::string folder = install_folder() + "/packages";
    if (!package_id.empty()) folder += "/" + package_id;
    return folder;
}

std::string installation::runtime_folder() {
    std::lock_guard<std::mutex> g(settings_mutex_);
    return runtime_folder_;
}

// The service calls this while it has no instances; the thirteenth call in a
// row removes the service.
uint32_t installation::idle_check() {
    // fetch_sub returns the value before the subtraction: from 13, the first twelve calls see 13
    // down to 2 and ask for another hour, and the thirteenth sees 1 and goes on to the removal.
    if (idle_countdown_.fetch_sub(1) != 1) return idle_check_delay_ms;
    TARQ_LOG(daemon_log, "scheduling service remove");
    service_setup::instance().remove_service(true);
    return 0;
}

void installation::reset_idle() {
    idle_countdown_.store(idle_checks);
}

void installation::prepare_runtime_path() {
    daemon_impl::prepare_runtime_path();
}

std::set<std::string> installation::files_to_install() {
    // Bare names, because the copy step joins each one to both the source and the target folder.
    return {executable_name(), tarq::get_file_name(tarq::get_this_dll_path())};
}

bool installation::is_v2_enabled() {
    return daemon_v2.enabled();
}

bool installation::keeps_instances() {
    return true;
}

bool installation::delete_before_copy() {
    return delete_first.enabled();
}

const char* installation::internal_package() {
    return nullptr;
}

void installation::set_install_folder(const std::string& folder) {
    std::lock_guard<std::mutex> g(settings_mutex_);
    install_folder_ = folder;
}

void installation::set_runtime_folder(const std::string& folder) {
    std::lock_guard<std::mutex> g(settings_mutex_);
    runtime_folder_ = folder;
}

service& service::get() {
    static service* const instance = new service;
    return *instance;
}

void service::state_changed(int32_t) {}

std::string package_file_path() {
    return this_library_folder() + "/vask_daemon.json";
}

} // namespace daemon_service
