// The daemon's launcher: loads libscreenrelay.so from its own folder and runs
// VASKDaemon, which reads the command line itself.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "daemon/entry/exit_status.h"

namespace {

constexpr const char* library_name = "libscreenrelay.so";
// What a shell reports for a command that cannot run.
constexpr int cannot_run = 127;

std::string own_folder() {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof path) return {};
    std::string folder(path, static_cast<std::size_t>(n));
    return folder.substr(0, folder.rfind('/'));
}

} // namespace

int main() {
    const std::string folder = own_folder();
    if (folder.empty()) {
        std::fprintf(stderr, "vask_daemon: cannot find its own folder\n");
        return cannot_run;
    }
    // Never closed: the daemon's threads run its code until the process ends.
    void* library = ::dlopen((folder + "/" + library_name).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::fprintf(stderr, "vask_daemon: %s\n", ::dlerror());
        return cannot_run;
    }
    using entry_fn = int32_t (*)();
    auto entry = reinterpret_cast<entry_fn>(::dlsym(library, "VASKDaemon"));
    if (!entry) {
        std::fprintf(stderr, "vask_daemon: %s has no VASKDaemon\n", library_name);
        return cannot_run;
    }
    return daemon_exit::delivered_status(entry());
}
