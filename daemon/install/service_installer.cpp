/*
 * Installs and removes the daemon as a systemd service. Both operations first check for root;
 * without it they run the tool again through pkexec and translate its exit status back into a
 * daemon code. As root, an installation copies the files, writes the unit file and then drives
 * systemctl, while a removal undoes the systemd side and deletes the unit and D-Bus files. Helpers
 * report failures by throwing, and the two entry functions turn most of these into exit codes. The
 * folder settings are shared and guarded by a mutex.
 */
#include "daemon/install/service_installer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <optional>

#include "daemon/callers/proc_readers.h"
#include "daemon/entry/exit_status.h"
#include "daemon/install/installation.h"
#include "daemon/os/os_fs.h"
#include "foundation/base/exception.h"
#include "foundation/fs/file_system.h"
#include "foundation/fs/path.h"
#include "foundation/io/netbuf.h"
#include "foundation/log/log.h"
#include "foundation/text/strings.h"

namespace daemon_service {

namespace {

const tarq::log_ctx install_log("install");
const tarq::log_ctx remove_log("remove_service");
const tarq::log_ctx copy_log("daemon_service");

// Longer than the systemctl limit, because pkexec may wait for a user to answer its dialog.
constexpr int elevation_limit_s = 180;
constexpr int systemctl_limit_s = 60;
// The bits 022: mode 0755 has neither of them, while 0775 has the group bit and is refused.
constexpr mode_t unwanted_writers = S_IWGRP | S_IWOTH;
constexpr mode_t installed_mode_mask = 0755;

std::mutex folders_mutex;
system_folders folders;

int run(const std::string& program, const std::vector<std::string>& args, int limit_s) {
    return daemon_impl::os_fs::instance().system(program, args, limit_s);
}

// systemctl with args; a status other than 0 is a failure.
void systemctl(const std::vector<std::string>& args) {
    const int status = run("systemctl", args, systemctl_limit_s);
    if (status != 0)
        throw tarq::exception("systemctl " + tarq::join(" ", args) + " ended with status " +
                              std::to_string(status));
}

// The daemon code that an elevated run of the tool ended with, when its
// status is one of expected; a parent sees only the delivered status.
std::optional<int32_t> code_of_status(int status, std::initializer_list<int32_t> expected) {
    // Codes are compared in their delivered form, since that is all a parent can see. If two
    // expected codes were delivered as the same status, the first in the list would win.
    for (int32_t code : expected)
        if (daemon_exit::delivered_status(code) == status) return code;
    return std::nullopt;
}

// Root-owned and writable by root alone: a file that anyone else could have
// changed must not become part of a root service.
void require_root_only(const std::string& path, bool folder) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link fails the type check below even when its
    // target would pass.
    if (::lstat(path.c_str(), &st) != 0)
        throw tarq::exception::error_from_errno_path("lstat", "copy_installation_files", path);
    const bool right_type = folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
    if (!right_type || st.st_uid != 0 || (st.st_mode & unwanted_writers) != 0) {
        TARQ_LOG(copy_log, "refused: %1% is not root's alone", path);
        throw tarq::exception("refused to install " + path);
    }
}

std::string quoted_command(const std::vector<std::string>& items) {
    std::vector<std::string> quoted;
    // Each item is quoted before joining, so that a blank inside a path does not split it into two
    // arguments.
    for (const std::string& item : items)
        quoted.push_back(tarq::shell_quote(item));
    return tarq::join(" ", quoted);
}

void write_text(const std::string& path, const std::string& text) {
    daemon_impl::file_put(path, netbuf::from_string(text));
}

void delete_if_there(const std::string& path) {
    if (daemon_impl::exists(path)) daemon_impl::delete_file(path);
}

} // namespace

system_folders get_system_folders() {
    std::lock_guard<std::mutex> g(folders_mutex);
    return folders;
}

void set_system_folders(const system_folders& f) {
    std::lock_guard<std::mutex> g(folders_mutex);
    folders = f;
}

std::string dbus_service_name() {
    std::string name;
    // For example "vask_daemon" becomes "vask.daemon", and the result is "com.vask.daemon".
    for (char c : installation::get().name())
        if (c == '_')
            name += '.';
        else if (c != ' ')
            name += c;
    return "com." + name;
}

std::string dbus_service_file() {
    // With the default folders and name this is
    // /usr/share/dbus-1/services/com.vask.daemon.service.
    return get_system_folders().dbus_services + "/" + dbus_service_name() + ".service";
}

std::string unit_file() {
    return get_system_folders().units + "/" + installation::get().name() + ".service";
}

std::string unit_file_text(const std::vector<std::string>& exec_start) {
    std::string description;
    installation::get().name_and_description(description);
    // Restart=always brings the daemon back ten seconds after it exits by itself; only a stop
    // through systemd keeps it down, which is why a removal has to stop the unit. The [Install]
    // section is what "systemctl enable" and "disable" act on.
    return "[Unit]\n"
           "Description=" +
           description +
           "\n"
           "After=local-fs.target NetworkManager-wait-online.service network.target "
           "network-online.target dbus.service\n"
           "Wants=NetworkManager-wait-online.service network-online.target\n"
           "Requires=dbus.service\n"
           "\n"
           "[Service]\n"
           "Type=simple\n"
           "ExecStart=" +
           quoted_command(exec_start) +
           "\n"
           "RestartSec=10s\n"
           "Restart=always\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n"
           "\n";
}

std::string dbus_service_file_text(const std::string& executable) {
    return "[D-BUS Service]\nName=" + dbus_service_name() + "\nExec='" + executable +
           "' --service-agent\n\n";
}

void write_dbus_service_file() {
    write_text(dbus_service_file(), dbus_service_file_text(tarq::get_exe_path()));
}

void systemd_daemon_reload() {
    systemctl({"daemon-reload"});
}

void copy_installation_files(installation& description) {
    const std::string target = description.install_folder();
    const std::string source = tarq::get_directory(tarq::get_this_dll_path());
    // Running from the install folder already: source and target would be the same files, and
    // deleting before the copy would destroy the source.
    if (target == source) return;
    const std::set<std::string> names = description.files_to_install();
    if (names.empty()) return;
    TARQ_LOG(copy_log, "install to %1%", target);
    if (!daemon_impl::exists(target)) {
        TARQ_LOG(copy_log, "create folder...");
        // The mode is set explicitly afterwards, because the umask affects the folder's mode at
        // creation.
        daemon_impl::create_directories(target);
        ::chmod(target.c_str(), installed_mode_mask);
    }
    // Checked for a new folder as well as for one that was already there, before anything is
    // written into it.
    require_root_only(target, true);
    for (const std::string& name : names) {
        const std::string from = source + "/" + name;
        const std::string to = target + "/" + name;
        TARQ_LOG(copy_log, "copy file: %1%=>%2% ...", from, to);
        // Each source is checked just before its own copy, so a refusal at the second file leaves
        // the first one already copied.
        require_root_only(from, false);
        // Deleting first gives the copy a new inode, so a process that still runs or maps the old
        // file keeps its old content.
        if (description.delete_before_copy() && daemon_impl::exists(to))
            daemon_impl::delete_file(to);
        daemon_impl::copy_file(from, to);
        struct stat st {};
        // The copy takes the permission bits of its source, cut by the mask: 04755 becomes 0755,
        // losing the set-user-id bit, and 0644 stays 0644.
        if (::stat(from.c_str(), &st) != 0 || ::chown(to.c_str(), 0, 0) != 0 ||
            ::chmod(to.c_str(), st.st_mode & installed_mode_mask) != 0)
            throw tarq::exception::error_from_errno_path("chmod", "copy_installation_files", to);
    }
}

uint32_t install_service(const std::string&, const std::string&, const std::string&) {
    installation& description = installation::get();
    // Tested before the elevation, so that a switched-off v2 never brings up a password dialog.
    if (!description.is_v2_enabled()) {
        TARQ_LOG(install_log, "v2 not enabled");
        return daemon_exit::install_v2_off;
    }
    if (!daemon_impl::is_root()) {
        TARQ_LOG(install_log, "not a root ... elevating");
        // Uses the launcher beside this library, since an installed copy need not exist yet.
        const int status = run("pkexec", description.command_line({"--service-install"}, false),
                               elevation_limit_s);
        // A dismissed dialog or a failed elevated run is no installation.
        const auto code = code_of_status(status, {daemon_exit::ok, daemon_exit::install_v2_off,
                                                  daemon_exit::install_copy_failed,
                                                  daemon_exit::install_unit_failed});
        if (!code) {
            TARQ_LOG(install_log, "elevated install ended with status %1%", status);
            throw tarq::exception("service installation was not elevated");
        }
        // The elevated run's own failure codes are passed on unchanged; only a status outside the
        // list throws, and that exception reaches the caller.
        return static_cast<uint32_t>(*code);
    }
    try {
        // The files go first because the unit's ExecStart names the installed copy, which has to
        // be there when the service starts.
        copy_installation_files(description);
    } catch (const tarq::exception& e) {
        TARQ_LOG(install_log, "failed to copy service files: %1%", e.message());
        return daemon_exit::install_copy_failed;
    }
    try {
        std::string unused;
        const std::string name = description.name_and_description(unused);
        TARQ_LOG(install_log, "installing daemon");
        // The order matters: systemd has to reload before it knows the new unit, and only then can
        // the unit be enabled and started. A failure at any step skips the rest.
        write_text(unit_file(), unit_file_text(description.command_line({"--service"}, true)));
        systemd_daemon_reload();
        systemctl({"enable", name});
        systemctl({"start", name});
    } catch (const tarq::exception& e) {
        TARQ_LOG(install_log, "error occurred while trying to install service: %1%", e.message());
        return daemon_exit::install_unit_failed;
    }
    return daemon_exit::ok;
}

uint32_t remove_service(bool from_service) {
    installation& description = installation::get();
    // Names the installed copy, unlike the installation, which elevates the launcher beside this
    // library.
    const std::vector<std::string> remover = description.command_line({"--service-remove"}, true);
    if (!daemon_impl::is_root()) {
        TARQ_LOG(remove_log, "not a root ... elevating");
        try {
            const int status = run("pkexec", remover, elevation_limit_s);
            const auto code =
                code_of_status(status, {daemon_exit::ok, daemon_exit::remove_reload_failed});
            // An unexpected status and an exception both fall through to remove_elevation_failed.
            if (code) return static_cast<uint32_t>(*code);
            TARQ_LOG(remove_log, "err: elevated removal ended with status %1%", status);
        } catch (const tarq::exception& e) {
            TARQ_LOG(remove_log, "err: %1%", e.message());
        }
        return daemon_exit::remove_elevation_failed;
    }
    if (from_service) {
        // Stopping the unit ends every process of its control group; the
        // remover runs in a scope of its own so that it outlives the stop.
        std::vector<std::string> args{"--scope", "--quiet", "--collect"};
        args.insert(args.end(), remover.begin(), remover.end());
        try {
            // With --scope systemd-run runs the command in the foreground, so the status is the
            // remover's own. The stop it performs may end this process before the call returns.
            const int status = run("systemd-run", args, systemctl_limit_s);
            if (status == 0) return daemon_exit::ok;
            TARQ_LOG(remove_log, "err: removal ended with status %1%", status);
        } catch (const tarq::exception& e) {
            TARQ_LOG(remove_log, "err: %1%", e.message());
        }
        return daemon_exit::remove_process_failed;
    }
    const std::string name = description.name();
    try {
        // Has to come before the unit file is deleted, because systemctl reads the [Install]
        // section there to find the links to remove. A failure is logged and the removal goes on,
        // so a half-installed service can still be cleared.
        systemctl({"disable", name});
    } catch (const tarq::exception& e) {
        TARQ_LOG(remove_log, "cannot disable: %1%", e.message());
    }
    try {
        systemctl({"stop", name});
    } catch (const tarq::exception& e) {
        TARQ_LOG(remove_log, "cannot stop: %1%", e.message());
    }
    // Each file has its own try block, so failing to delete the unit file does not keep the D-Bus
    // file in place.
    for (const std::string& file : {unit_file(), dbus_service_file()}) {
        try {
            delete_if_there(file);
        } catch (const tarq::exception& e) {
            TARQ_LOG(remove_log, "cannot delete %1%: %2%", file, e.message());
        }
    }
    try {
        // After the deletions, so that systemd drops the unit. This is the one step of the root
        // path whose failure changes the exit code.
        systemd_daemon_reload();
    } catch (const tarq::exception& e) {
        TARQ_LOG(remove_log, "err: %1%", e.message());
        return daemon_exit::remove_reload_failed;
    }
    return daemon_exit::ok;
}

} // namespace daemon_service
