// The tests that install services, write logind's files or run the daemon as
// root do it inside a mount namespace of their own: /etc is an overlay whose
// changes vanish with the test, and /opt, /tmp, /run (logind's files, the
// root services' sockets) and the D-Bus service folder are empty memory file
// systems. Nothing reaches the machine.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "daemon/tests/private_root.h"
#include "foundation/abi/runtime.h"

namespace daemon_test {

namespace {

std::string& skip_reason() {
    static std::string reason;
    return reason;
}

bool mount_tmpfs(const char* path) {
    ::mkdir(path, 0755);
    return ::mount("tmpfs", path, "tmpfs", 0, "mode=0755") == 0;
}

std::string enter_private_root() {
    if (::geteuid() != 0) return "needs root for a private mount namespace";
    if (::unshare(CLONE_NEWNS) != 0) return "unshare(CLONE_NEWNS) refused";
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return "cannot make the mounts private";
    // The overlay's changes live in the private /tmp and vanish with it.
    if (::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) return "cannot mount /tmp";
    const std::string base = "/tmp/.etc-overlay";
    ::mkdir(base.c_str(), 0700);
    ::mkdir((base + "/up").c_str(), 0755);
    ::mkdir((base + "/work").c_str(), 0755);
    const std::string options = "lowerdir=/etc,upperdir=" + base + "/up,workdir=" + base + "/work";
    if (::mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0)
        return "cannot lay an overlay over /etc";
    if (!mount_tmpfs("/opt") || !mount_tmpfs("/run") || !mount_tmpfs("/usr/share/dbus-1/services"))
        return "cannot mount the memory file systems";
    for (const char* folder :
         {"/run/systemd", "/run/systemd/seats", "/run/systemd/sessions", "/run/systemd/users"})
        ::mkdir(folder, 0755);
    return {};
}

} // namespace

bool in_private_root() {
    return skip_reason().empty();
}

const std::string& private_root_skip_reason() {
    return skip_reason();
}

} // namespace daemon_test

int main(int argc, char** argv) {
    // Before any thread: a namespace is entered by the calling thread only.
    daemon_test::skip_reason() = daemon_test::enter_private_root();
    testing::InitGoogleTest(&argc, argv);
    if (!tarq::startup(nullptr)) return 1;
    return RUN_ALL_TESTS();
}
