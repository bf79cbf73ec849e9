// The launcher and libscreenrelay.so copied into a folder of their own, run
// as a separate process with recording stand-ins for systemctl, systemd-run
// and pkexec first on PATH.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/process/system_info.h"

namespace daemon_test {

// A status still at -1 with empty output means that the shell's closing status line was not found.
struct run_result {
    int status = -1;
    std::string output; // standard output and error
};

class daemon_copy {
  public:
    // folder: created, root-owned, mode 0755.
    explicit daemon_copy(const std::string& folder) : folder_(folder) {
        std::filesystem::create_directories(folder_);
        ::chmod(folder_.c_str(), 0755);
        for (const char* file : {VASK_DAEMON, SCREENRELAY_SO}) {
            const std::string to = folder_ + "/" + std::filesystem::path(file).filename().string();
            std::filesystem::copy_file(file, to, std::filesystem::copy_options::overwrite_existing);
            ::chmod(to.c_str(), 0755);
        }
        std::filesystem::create_directories(stubs_);
        ::chmod(stubs_.c_str(), 0777);
        // Each stand-in records its command line and exits with its variable's status.
        const std::pair<const char*, const char*> stubs[] = {
            {"systemctl", "STUB_SYSTEMCTL_STATUS"},
            {"systemd-run", "STUB_SYSTEMD_RUN_STATUS"},
            {"pkexec", "STUB_PKEXEC_STATUS"}};
        for (const auto& [stub, variable] : stubs) {
            const std::string path = stubs_ + "/" + stub;
            std::ofstream(path) << "#!/bin/sh\necho \"" << stub << " $*\" >> " << calls_file()
                                << "\nexit ${" << variable << ":-0}\n";
            ::chmod(path.c_str(), 0755);
        }
        std::ofstream(calls_file()).close();
        ::chmod(calls_file().c_str(), 0666);
    }
    ~daemon_copy() {
        // The error_code forms keep a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
        std::filesystem::remove_all(stubs_, ec);
    }

    const std::string& folder() const { return folder_; }
    std::string launcher() const { return folder_ + "/vask_daemon"; }
    std::string calls_file() const { return stubs_ + "/calls"; }

    // args and env are shell words; as_nobody runs it as the user "nobody".
    run_result run(const std::string& args, const std::string& env = "",
                   bool as_nobody = false) const {
        const std::string user =
            as_nobody ? "setpriv --reuid=nobody --regid=nogroup --clear-groups " : "";
        // env comes after PATH, so a test may replace PATH as well. The echo follows a semicolon
        // and so reports the status of a failed run too.
        const std::string line = "cd / && env PATH=" + stubs_ + ":/usr/bin:/bin:/usr/sbin:/sbin " +
                                 env + " " + user + launcher() + " " + args +
                                 " 2>&1; echo \"<status $?>\"";
        std::string output = tarq::popen_read(line);
        run_result result;
        // The last marker counts, since the program may print the same text itself. "done", a
        // newline and "<status 3>" give status 3 and output "done" with its newline; 8 is the
        // marker's length, and stoi stops at ">".
        const std::size_t mark = output.rfind("<status ");
        if (mark == std::string::npos) return result;
        result.status = std::stoi(output.substr(mark + 8));
        result.output = output.substr(0, mark);
        return result;
    }

    std::string calls() const {
        std::ifstream in(calls_file());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Opening for writing empties the file but keeps its mode, so "nobody" can still append.
    void clear_calls() const { std::ofstream(calls_file()).close(); }

  private:
    std::string folder_;
    // Built from folder_, which must therefore stay declared before it.
    std::string stubs_ = folder_ + ".stubs";
};

// A file that cannot be opened reads as an empty string.
inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace daemon_test
