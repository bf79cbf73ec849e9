// Installing and removing the service through the launcher, with recording
// stand-ins for systemctl and pkexec, inside the private mount namespace.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "daemon/entry/exit_status.h"
#include "daemon/install/installation.h"
#include "daemon/install/service_installer.h"
#include "daemon/testing/daemon_run.h"
#include "daemon/testing/private_root.h"
#include "daemon/tests/daemon_test_util.h"
#include "foundation/process/system_info.h"
#include "foundation/testing/fs_test_util.h"

namespace {

using daemon_exit::delivered_status;
using daemon_test::daemon_copy;
using daemon_test::slurp;

// Both paths are absolute and are written and deleted by the tests, which is why the fixture
// insists on the private root.
constexpr const char* unit_path = "/etc/systemd/system/vask_daemon.service";
constexpr const char* dbus_path = "/usr/share/dbus-1/services/com.vask.daemon.service";

// Compared with the written file byte for byte, so the order of the keys, the quoting of each
// ExecStart item and the empty line at the end all count.
constexpr const char* expected_unit =
    "[Unit]\n"
    "Description=VASK Daemon for Pelmora\n"
    "After=local-fs.target NetworkManager-wait-online.service network.target "
    "network-online.target dbus.service\n"
    "Wants=NetworkManager-wait-online.service network-online.target\n"
    "Requires=dbus.service\n"
    "\n"
    "[Service]\n"
    "Type=simple\n"
    "ExecStart='/opt/vask_daemon/vask_daemon' '--service'\n"
    "RestartSec=10s\n"
    "Restart=always\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n"
    "\n";

// Each test starts with neither an installed copy nor a unit. The skip has to come before the
// removals: outside the private root they would delete the machine's own service. GTEST_SKIP
// leaves SetUp at once and the test body is then not run.
struct install_test : ::testing::Test {
    void SetUp() override {
        if (!daemon_test::in_private_root())
            GTEST_SKIP() << daemon_test::private_root_skip_reason();
        std::filesystem::remove_all("/opt/vask_daemon");
        std::filesystem::remove(unit_path);
    }
    // A member, so it is built before SetUp runs, even for a test that is then skipped.
    daemon_copy daemon{"/tmp/vask-install"};
};

struct file_state {
    uid_t owner;
    mode_t mode;
};
// Uses lstat, so a symbolic link is described itself and not its target. The mask keeps the
// permission and set-id bits and drops the file type: 0100644 becomes 0644. For a missing path the
// expectation fails and the zeroed struct gives owner 0 and mode 0, so an owner check alone would
// not notice.
file_state state_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return {st.st_uid, static_cast<mode_t>(st.st_mode & 07777)};
}

TEST_F(install_test, root_copies_the_files_writes_the_unit_and_starts_it) {
    const auto result = daemon.run("--service-install");
    ASSERT_EQ(result.status, 0) << result.output;
    // The whole record is compared, so an additional call or another order fails too. The reload
    // comes first because systemd has to read the new unit before it can enable and start it.
    EXPECT_EQ(daemon.calls(), "systemctl daemon-reload\n"
                              "systemctl enable vask_daemon\n"
                              "systemctl start vask_daemon\n");
    EXPECT_EQ(slurp(unit_path), expected_unit);
    EXPECT_EQ(state_of(unit_path).mode, 0644u);
    for (const char* file :
         {"/opt/vask_daemon/vask_daemon", "/opt/vask_daemon/libscreenrelay.so"}) {
        EXPECT_EQ(state_of(file).owner, 0u);
        EXPECT_EQ(state_of(file).mode, 0755u) << file;
    }
    // Returning here also leaves out the second install below.
    if (!std::filesystem::exists("/usr/bin/systemd-analyze")) {
        std::cout << "systemd-analyze is not installed: the unit is not verified by systemd\n";
        return;
    }
    // The text read is what verify printed followed by its exit status, so it equals "0" only if
    // verify succeeded and was silent; a mere warning fails the test.
    const std::string verify =
        tarq::popen_read(std::string("systemd-analyze verify ") + unit_path + " 2>&1; echo $?");
    EXPECT_EQ(verify, "0") << verify;

    // Installing again rewrites the unit and runs enable and start again.
    daemon.clear_calls();
    EXPECT_EQ(daemon.run("--service-install").status, 0);
    EXPECT_EQ(daemon.calls(), "systemctl daemon-reload\n"
                              "systemctl enable vask_daemon\n"
                              "systemctl start vask_daemon\n");
}

TEST_F(install_test, failed_systemctl_and_unsafe_files_are_reported) {
    auto result = daemon.run("--service-install", "STUB_SYSTEMCTL_STATUS=1");
    // A parent gets only eight bits of an exit status, so codes go through delivered_status before
    // they are compared with what the launcher returned.
    EXPECT_EQ(result.status, delivered_status(daemon_exit::install_unit_failed)) << result.output;
    EXPECT_NE(result.output.find("install: error occurred while trying to install service"),
              std::string::npos);

    // A library that others could have written never becomes the root service.
    daemon.clear_calls();
    // The failed run above may have left files behind; without this the checks that nothing was
    // installed could fail for the wrong reason.
    std::filesystem::remove_all("/opt/vask_daemon");
    std::filesystem::remove(unit_path);
    ::chmod((daemon.folder() + "/libscreenrelay.so").c_str(), 0757);
    // Mode 0757 differs from the usual 0755 in the write bit for others, and that one bit is
    // enough to refuse the copy.
    result = daemon.run("--service-install");
    EXPECT_EQ(result.status, delivered_status(daemon_exit::install_copy_failed)) << result.output;
    EXPECT_NE(result.status, daemon_exit::not_admin) << "the copy failure is no refused user";
    EXPECT_NE(result.output.find("install: failed to copy service files"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists("/opt/vask_daemon/libscreenrelay.so"));
    EXPECT_FALSE(std::filesystem::exists(unit_path));
    // An empty record shows that the files are copied before the first systemctl call, so a
    // refused copy leaves systemd untouched.
    EXPECT_EQ(daemon.calls(), "");
}

TEST_F(install_test, a_user_elevates_through_pkexec_and_its_outcome_counts) {
    if (!daemon_test::have_nobody()) GTEST_SKIP() << "needs the user nobody";
    struct case_t {
        const char* args;
        int pkexec_status;
        int expected;
    };
    // A refusal by pkexec itself is turned into a code of the launcher, a different one for
    // install and remove, while a code from the elevated command is handed on unchanged.
    const case_t cases[] = {
        {"--service-install", 0, 0},
        // The dialog dismissed: nothing was installed.
        {"--service-install", daemon_exit::pkexec_dismissed, daemon_exit::tool_failure},
        // The elevated copy failed: its code comes back, not the refused user's.
        {"--service-install", delivered_status(daemon_exit::install_copy_failed),
         delivered_status(daemon_exit::install_copy_failed)},
        {"--service-remove", 0, 0},
        {"--service-remove", daemon_exit::pkexec_not_authorized,
         delivered_status(daemon_exit::remove_elevation_failed)},
        {"--service-remove", delivered_status(daemon_exit::remove_reload_failed),
         delivered_status(daemon_exit::remove_reload_failed)},
    };
    for (const case_t& c : cases) {
        // The record would otherwise grow from case to case and the comparison with a single
        // pkexec line would fail.
        daemon.clear_calls();
        const auto result =
            daemon.run(c.args, "STUB_PKEXEC_STATUS=" + std::to_string(c.pkexec_status), true);
        EXPECT_EQ(result.status, c.expected) << c.args << " " << c.pkexec_status << "\n"
                                             << result.output;
        const std::string elevated = std::string(c.args) == "--service-install"
                                         ? daemon.launcher() + " --service-install"
                                         : "/opt/vask_daemon/vask_daemon --service-remove";
        EXPECT_EQ(daemon.calls(), "pkexec " + elevated + "\n");
    }
}

TEST_F(install_test, root_removal_disables_stops_deletes_and_reloads) {
    ASSERT_EQ(daemon.run("--service-install").status, 0);
    // Written by hand so that its removal can be observed below.
    std::ofstream(dbus_path) << "[D-BUS Service]\n";
    daemon.clear_calls();
    auto result = daemon.run("--service-remove");
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(daemon.calls(), "systemctl disable vask_daemon\n"
                              "systemctl stop vask_daemon\n"
                              "systemctl daemon-reload\n");
    EXPECT_FALSE(std::filesystem::exists(unit_path));
    EXPECT_FALSE(std::filesystem::exists(dbus_path));
    // Removal takes away the unit and the D-Bus file but leaves the program's own files in place.
    EXPECT_TRUE(std::filesystem::exists("/opt/vask_daemon/vask_daemon"));

    // Each systemctl call now fails with 5. The output complains about the stop, yet the status is
    // that of the reload, so a failed stop is reported and the removal goes on to its last step.
    result = daemon.run("--service-remove", "STUB_SYSTEMCTL_STATUS=5");
    EXPECT_EQ(result.status, delivered_status(daemon_exit::remove_reload_failed)) << result.output;
    EXPECT_NE(result.output.find("remove_service: cannot stop: "), std::string::npos);
}

} // namespace
