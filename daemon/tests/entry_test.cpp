// The launcher and the command-line tool as separate processes, inside the
// test's private mount namespace.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "daemon/entry/exit_status.h"
#include "daemon/testing/bus_fixture.h"
#include "daemon/testing/daemon_run.h"
#include "daemon/testing/private_root.h"
#include "daemon/tests/daemon_test_util.h"
#include "foundation/fs/config_store.h"

namespace {

using daemon_exit::delivered_status;
using daemon_test::daemon_copy;
using daemon_test::slurp;

// A stored flag value, as an administrator leaves it in the system store
// (the key is the flag's name in lower case, words joined by '_').
class stored_flag {
  public:
    // The folders are made first because an ofstream does not create them and would fail without a
    // word. The temporary stream closes at the end of its statement, so the value is in the file
    // before a daemon is started.
    stored_flag(const std::string& key, bool on)
        : path_(tarq::config_file_path(tarq::config_scope_system, "Pelmora\\flags/" + key)) {
        std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
        std::ofstream(path_) << (on ? "true" : "false");
    }
    // Taking the file away brings back the flag's default, so the object has to live through the
    // runs it should affect.
    ~stored_flag() { std::filesystem::remove(path_); }

  private:
    std::string path_;
};

constexpr const char* check_issues_flag = "2020_09_02_lib_1131_add_check_issues";
constexpr const char* sudo_flag = "2020_02_04_lib_1075_run_service_install_as_root";

TEST(daemon_entry, no_arguments_prints_the_usage_and_exits_188) {
    REQUIRE_PRIVATE_ROOT();
    daemon_copy daemon("/tmp/vask-usage");
    const auto result = daemon.run("");
    EXPECT_EQ(result.status, daemon_exit::tool_failure);
    // The output is compared as a whole, so a changed option, help line or build line has to be
    // changed here as well. The usage is followed by an exception line and status 188: an empty
    // command line counts as an error.
    EXPECT_EQ(result.output, R"(vask_daemon: Build : Mon Sep 23 12:46:19 2024
vask_daemon: Usage
vask_daemon:  --output [output file]
vask_daemon:   dump output of next commands in file
vask_daemon:  --service-remove
vask_daemon:   removes the service
vask_daemon:  --service-install
vask_daemon:   (re)installs the service
vask_daemon:  --package-install [pkg_file_to_install]
vask_daemon:   installs the package by contacting vask_daemon
vask_daemon:  --package-check [pkg_to_check]
vask_daemon:   checks the package by contacting vask_daemon
vask_daemon:  --package-verify [pkg_to_check]
vask_daemon:   checks the package without contacting vask_daemon
vask_daemon:  --instance-start [instance_id] [pkg_id] [command_id] [cgi instance options]
vask_daemon:   starts specified command from with installed package with specified options
vask_daemon:  --instance-delete [instance_id]
vask_daemon:   removes instance_id. associated process will not be monitored any more
vask_daemon:  --daemon-info
vask_daemon:   get installed daemon info
vask_daemon:  --instance-flags
vask_daemon:   returns current executable running options
vask_daemon:  --check-issues
vask_daemon:   returns possible issues found with running the vask_daemon
vask_daemon: exception: :Error in 'main'
daemon: done 188
)");
    // The starting line goes beside the executable, the rest to the user's file.
    EXPECT_NE(slurp(daemon.folder() + "/vask_daemon.out").find("daemon: --- starting pid: "),
              std::string::npos);
    EXPECT_NE(slurp("/tmp/vask_daemon_0.out").find("vask_daemon: Usage"), std::string::npos);
}

TEST(daemon_entry, mode_and_tool_exit_statuses) {
    REQUIRE_PRIVATE_ROOT();
    daemon_copy daemon("/tmp/vask-modes");
    struct case_t {
        const char* args;
        int32_t code;
        const char* line; // in the output, when given
    };
    // A mode word such as --service is unknown once a tool option precedes it. --username without
    // a value and --instance-start with three of its four values both fail while fetching the next
    // argument. --sleep refuses "x" and -1 but takes 0, which makes it a handy command that does
    // nothing.
    const case_t cases[] = {
        {"--service-agent --proxy-version", daemon_exit::proxy_version_printed,
         "version=305441708\n"},
        {"--help", daemon_exit::tool_failure,
         "vask_daemon: exception: unknown command line argument (line:183)"},
        {"--check-issues --service", daemon_exit::tool_failure,
         "unknown command line argument (line:183)"},
        {"--username", daemon_exit::tool_failure,
         "vask_daemon: exception: :Error in 'cmdline_inc'"},
        {"--instance-start a b c", daemon_exit::tool_failure, ":Error in 'cmdline_inc'"},
        {"--sleep x", daemon_exit::tool_failure, "exception: invalid timeout (line:179)"},
        {"--sleep -1", daemon_exit::tool_failure, "exception: invalid timeout (line:179)"},
        {"--sleep 0 --sudo", daemon_exit::ok, "daemon: done 0"},
    };
    for (const case_t& c : cases) {
        const auto result = daemon.run(c.args);
        // The codes are int32_t while a waiting parent sees just eight bits of an exit code, so
        // the expected value is converted before the comparison.
        EXPECT_EQ(result.status, delivered_status(c.code)) << c.args << "\n" << result.output;
        if (c.line) {
            EXPECT_NE(result.output.find(c.line), std::string::npos) << result.output;
        }
    }
}

// The service runs until systemd's stop signal, then ends through its states.
// It needs a system bus to follow the console on.
TEST(daemon_entry, service_mode_serves_until_sigterm) {
    REQUIRE_PRIVATE_ROOT();
    // The bus must be up before the daemon starts, and it reaches the daemon through
    // DBUS_SYSTEM_BUS_ADDRESS below.
    daemon_test::bus_daemon system_bus("/tmp/vask-service-bus", "system", "");
    ASSERT_TRUE(system_bus.ready());
    daemon_copy daemon("/tmp/vask-service");
    const std::string log = daemon.folder() + "/vask_daemon.out";
    // The arguments carry on as a shell script: the daemon goes to the background, and its log is
    // searched every 0.1 seconds, at most 200 times, so for about 20 seconds. SIGTERM is sent even
    // if the message never came, so the test fails with the log at hand instead of hanging. The
    // final wait makes the daemon's exit status the result of the run.
    const auto result =
        daemon.run("--service & pid=$!; i=0; until grep -q 'ipc initialized' " + log +
                       " 2>/dev/null || [ $i -ge 200 ]; do sleep 0.1; i=$((i+1)); done; kill -TERM "
                       "$pid; wait $pid",
                   "DBUS_SYSTEM_BUS_ADDRESS=" + system_bus.address());
    EXPECT_EQ(result.status, daemon_exit::ok) << result.output;
    const std::string text = slurp(log);
    // State 6 is entered from 4 and left for 7, so the position of the first switch is kept for
    // comparing the order.
    const auto to_six = text.find("daemon_service: switching from 4 to 6");
    EXPECT_NE(to_six, std::string::npos) << text;
    EXPECT_LT(to_six, text.find("daemon_service: switching from 6 to 7")) << text;
    EXPECT_NE(text.find("daemon_service: ipc initialized"), std::string::npos) << text;
}

TEST(daemon_entry, sudo_refuses_a_user_and_is_unknown_while_its_flag_is_off) {
    REQUIRE_PRIVATE_ROOT();
    if (!daemon_test::have_nobody()) GTEST_SKIP() << "needs the user nobody";
    daemon_copy daemon("/tmp/vask-sudo");
    // The last argument runs the tool as nobody, as the ids in the expected message show. No value
    // is stored yet, so the option is known and the refusal concerns the user.
    auto result = daemon.run("--sudo", "", true);
    EXPECT_EQ(result.status, daemon_exit::not_admin);
    EXPECT_NE(result.output.find("vask_daemon: not admin: 65534,65534"), std::string::npos);
    // From here to the end of the test the flag is off, and the same command fails as an unknown
    // option would, with tool_failure in place of not_admin.
    stored_flag off(sudo_flag, false);
    result = daemon.run("--sudo", "", true);
    EXPECT_EQ(result.status, daemon_exit::tool_failure) << result.output;
}

TEST(daemon_entry, output_file_is_relative_to_the_executable_and_holds_the_last_text) {
    REQUIRE_PRIVATE_ROOT();
    daemon_copy daemon("/tmp/vask-output");
    daemon_test::recording_service service;
    // The tool contacts the service under this name, so its requests arrive at the recording
    // service and the expected answers below are the fixed ones from there.
    daemon_test::test_service rpc("vask_daemon", service);

    // Relative paths are the executable folder's.
    std::ofstream(daemon.folder() + "/pkg.json")
        << R"({"files":[{"name":"a"}],"commands":{"run":{}},"signature":"c2lnbmF0dXJl"})";
    auto result = daemon.run("--output o.txt --package-check pkg.json --daemon-info");
    EXPECT_EQ(result.status, 0) << result.output;
    // The text of --daemon-info has replaced that of the check before it: a leading 1, then
    // version 1, the runtime folder, the info text and the string that version() returned.
    EXPECT_EQ(slurp(daemon.folder() + "/o.txt"), "1\n1\n/run/test\ntest service\n1,2,3");
    EXPECT_FALSE(std::filesystem::exists("/o.txt"));

    // The recording service knows only the id "ab12", so the check answers 0 for this package. Not
    // being installed is an answer and no failure, hence the exit status stays 0.
    result = daemon.run("--output o.txt --package-check pkg.json");
    EXPECT_EQ(result.status, 0) << result.output;
    // The package id is the MD5 of the decoded signature, "signature".
    EXPECT_EQ(slurp(daemon.folder() + "/o.txt"), "0\nac201fd270c3b96beab24f2829780ab2");
    EXPECT_NE(result.output.find("package: ac201fd270c3b96beab24f2829780ab2 installed: 0"),
              std::string::npos);

    result = daemon.run("--output o.txt --package-verify pkg.json --package-install pkg.json "
                        "--instance-delete i9");
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("vask_daemon: looks ok"), std::string::npos);
    // The file holds the install's answer although --instance-delete ran after it, because the
    // delete writes no text of its own. The earlier verify result is gone.
    EXPECT_EQ(slurp(daemon.folder() + "/o.txt"), "1\nab12");
    EXPECT_EQ(service.installs().size(), 1u);
    EXPECT_EQ(service.deletes(), std::vector<std::string>{"i9"});

    result = daemon.run("--output o.txt --instance-flags");
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(slurp(daemon.folder() + "/o.txt"), "1\nsession=&system=true&uid=0");

    // Whatever the command's exit code, a started instance ends the tool with 0.
    result = daemon.run("--output o.txt --instance-start i1 ab12 run 'a=1&b=x+y' --bogus");
    EXPECT_EQ(result.status, 0) << result.output;
    // Both the -7 and the path are made up by the recording service's start(), which builds
    // "/records/" plus the instance id.
    EXPECT_NE(result.output.find("agent start finished with exit code: -7 agnt file: /records/i1"),
              std::string::npos);
    ASSERT_EQ(service.starts().size(), 1u);
    // The options are decoded like a URL query: '&' separates the pairs and '+' becomes a blank,
    // so b=x+y arrives as "x y". The single quotes on the command line keep the shell from
    // treating '&' as its own operator.
    EXPECT_EQ(service.starts()[0].options,
              (std::map<std::string, std::string>{{"a", "1"}, {"b", "x y"}}));
    // The previous run left the flags in this file, so an empty file also shows that old content
    // is cleared when a command writes nothing.
    EXPECT_EQ(slurp(daemon.folder() + "/o.txt"), "") << "the option writes nothing";

    // A compatible service needs no installation.
    result = daemon.run("--service-check --service-install");
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(daemon.calls(), "");
}

TEST(daemon_entry, stored_flag_value_switches_the_environment_check_off) {
    REQUIRE_PRIVATE_ROOT();
    daemon_copy daemon("/tmp/vask-flags");
    auto result = daemon.run("--output o.txt --check-issues");
    EXPECT_EQ(result.status, 0);
    // Which issues are found depends on the machine, so the test only asks that something follows
    // the leading 1. Found issues do not change the exit status.
    EXPECT_NE(slurp(daemon.folder() + "/o.txt"), "1\n") << "the check runs while the flag is on";

    stored_flag off(check_issues_flag, false);
    result = daemon.run("--output o.txt --check-issues");
    EXPECT_EQ(result.status, 0);
    // A leading 1 and an empty list: the command still succeeds when its check is switched off.
    EXPECT_EQ(slurp(daemon.folder() + "/o.txt"), "1\n");
    EXPECT_NE(result.output.find("vask_daemon: issues: \n"), std::string::npos);
}

TEST(daemon_entry, check_issues_reads_the_machine) {
    REQUIRE_PRIVATE_ROOT();
    if (!std::filesystem::exists("/usr/bin/busctl")) GTEST_SKIP() << "needs busctl";
    daemon_copy daemon("/tmp/vask-issues");
    // Names c1 as the active session of seat0, in the place where systemd-logind keeps its seat
    // files.
    std::ofstream("/run/systemd/seats/seat0") << "ACTIVE=c1\n";
    std::filesystem::create_directories("/etc/gdm3");
    // Another GDM configuration left here could affect the answer, and the cases are meant to
    // depend on the gdm3 file alone.
    std::filesystem::remove("/etc/gdm/custom.conf");
    // The two files differ by one blank before the key. With it the setting does not count as
    // present, and the Wayland issue is reported.
    const std::pair<const char*, const char*> cases[] = {
        {"[daemon]\nWaylandEnable=false\n", "1\n"},
        {"[daemon]\n WaylandEnable=false\n", "1\nwayland is not supported"},
    };
    for (const auto& [config, expected] : cases) {
        // Opening the file empties it, so nothing of the previous case remains, and the temporary
        // stream is closed before the daemon reads it.
        std::ofstream("/etc/gdm3/daemon.conf") << config;
        const auto result = daemon.run("--output o.txt --check-issues");
        EXPECT_EQ(result.status, 0) << result.output;
        EXPECT_EQ(slurp(daemon.folder() + "/o.txt"), expected) << result.output;
    }
    // Removed so that --check-issues runs in other tests do not find this seat and configuration.
    std::filesystem::remove_all("/etc/gdm3");
    std::filesystem::remove("/run/systemd/seats/seat0");
}

TEST(daemon_entry, password_is_accepted_and_never_logged) {
    REQUIRE_PRIVATE_ROOT();
    daemon_copy daemon("/tmp/vask-password");
    // --sleep 0 gives the run a command that ends at once, and status 0 shows that both options
    // were accepted with their values.
    const auto result = daemon.run("--password s3cr3t-word --username u --sleep 0");
    EXPECT_EQ(result.status, 0) << result.output;
    // The word is looked for in the three places a run writes to: its output, the log in /tmp and
    // the log beside the executable.
    for (const std::string& text : {result.output, slurp("/tmp/vask_daemon_0.out"),
                                    slurp(daemon.folder() + "/vask_daemon.out")})
        EXPECT_EQ(text.find("s3cr3t-word"), std::string::npos);
}

TEST(daemon_entry, roots_log_in_tmp_is_never_a_link_or_someone_elses_file) {
    REQUIRE_PRIVATE_ROOT();
    daemon_copy daemon("/tmp/vask-planted");
    // Earlier runs may have left a log here, and create_symlink fails when the name is taken.
    std::filesystem::remove("/tmp/vask_daemon_0.out");
    std::ofstream("/tmp/victim") << "kept";
    std::filesystem::create_symlink("/tmp/victim", "/tmp/vask_daemon_0.out");
    // The tool has to end normally as well: a log it will not open is no reason to fail.
    EXPECT_EQ(daemon.run("--sleep 0").status, 0);
    EXPECT_EQ(slurp("/tmp/victim"), "kept");

    std::filesystem::remove("/tmp/vask_daemon_0.out");
    // Now a regular file owned by nobody. Root's permissions would allow writing to it, so the
    // unchanged text shows that the owner is what counts.
    std::ofstream("/tmp/vask_daemon_0.out") << "theirs";
    ASSERT_EQ(::chown("/tmp/vask_daemon_0.out", daemon_test::nobody_uid, daemon_test::nobody_uid),
              0);
    EXPECT_EQ(daemon.run("--sleep 0").status, 0);
    EXPECT_EQ(slurp("/tmp/vask_daemon_0.out"), "theirs");
    // Clears the name so that later runs can create a log of their own again.
    std::filesystem::remove("/tmp/vask_daemon_0.out");
}

} // namespace
