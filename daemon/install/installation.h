// What names and places this daemon installation: its name, the commands it
// serves, its executable, folders and files, and the switches of newer
// behaviour. One object per process, the same in every process mode.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace daemon_service {

class installation {
  public:
    // The installed copy, its packages and its sessions lie below one
    // root-owned folder; the runtime folder is recreated at every boot.
    static constexpr const char* default_install_folder = "/opt/vask_daemon";
    static constexpr const char* default_runtime_folder = "/run/vask_daemon";

    static installation& get();

    virtual std::string name();
    virtual std::string name_and_description(std::string& description);
    virtual bool is_command_allowed(const std::string& command);
    virtual std::string executable_name();
    // Folder + "/" + executable_name, then args; the folder is this library's,
    // or install_folder for the installed copy.
    virtual std::vector<std::string> command_line(const std::vector<std::string>& args,
                                                  bool installed_copy);
    virtual bool is_package_installed(const std::string& package_id);
    virtual std::string install_folder();
    // install_folder + "/packages", then "/" + id for a non-empty id.
    virtual std::string packages_folder(const std::string& package_id);
    virtual std::string runtime_folder();
    // The delay in ms until the next check; 0 once the service removes itself.
    virtual uint32_t idle_check();
    virtual void reset_idle();
    virtual void prepare_runtime_path();
    virtual std::set<std::string> files_to_install();
    virtual bool is_v2_enabled();
    virtual bool keeps_instances();
    virtual bool delete_before_copy();
    virtual const char* internal_package();

    // Settings of this build; tests point them at temporary folders.
    void set_install_folder(const std::string& folder);
    void set_runtime_folder(const std::string& folder);

  protected:
    installation() = default;
    ~installation() = default;

  private:
    static constexpr uint32_t idle_checks = 13;

    std::atomic<uint32_t> idle_countdown_{idle_checks};
    std::mutex settings_mutex_;
    std::string install_folder_ = default_install_folder;
    std::string runtime_folder_ = default_runtime_folder;
};

// Told of every state switch of the root service; the default does nothing.
class service {
  public:
    static service& get();
    virtual void state_changed(int32_t state);

  protected:
    service() = default;
    ~service() = default;
};

// This library's folder + "/vask_daemon.json": the package shipped beside the plug-in.
std::string package_file_path();

} // namespace daemon_service
