// Restart and resume of a desktop socket against the real root service: the
// launcher runs "--service" in the two graphical sessions that the daemon
// tests' harness sets up in the private mount namespace, the plug-in side is
// A of two stand-in host sessions in this process, and the daemon package is
// signed by a key made with openssl for this run.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include "daemon/client/ifc.h"
#include "daemon/install/installation.h"
#include "daemon/install/service_setup.h"
#include "daemon/package/verify.h"
#include "daemon/testing/bus_fixture.h"
#include "daemon/testing/daemon_run.h"
#include "daemon/testing/private_root.h"
#include "daemon/testing/service_process.h"
#include "daemon/testing/session_harness.h"
#include "daemon/testing/test_key.h"
#include "desktop_plugin/plugin/object_counters.h"
#include "desktop_plugin/tests/view_fixture.h"
#include "foundation/fs/config_store.h"
#include "foundation/fs/file_system.h"
#include "foundation/io/packet.h"
#include "foundation/testing/log_capture.h"

namespace {

using desktop_test::eventually;
using desktop_test::recording_commands;
using desktop_test::recording_sink;
using desktop_test::viewing_pair;
using zarnjson::element;

const std::string runtime_folder = "/run/vask_daemon";
const std::string enabled_notice = "[output=html]<font color=\"ff0000\"><b>enabled</b></font>"
                                   "<font color=\"000000\"> restart and resume support.</font>";
const std::string disabled_notice = "[output=html]<b>disabled</b> restart and resume support.";

std::string handles(bool on) {
    std::string s;
    string_packet::push_bool(s, on);
    string_packet::push_string(s, "restart_active");
    return s;
}

const auto* const environment =
    ::testing::AddGlobalTestEnvironment(new daemon_test::harness_environment);

constexpr std::chrono::milliseconds session_wait = daemon_test::service_wait;
// Set in the program that a test runs as the harness's first user: the
// package that the user's chain installs.
constexpr const char* as_user_package = "VASK_RNR_USER_PACKAGE";

// Stands for the service installation: installs nothing.
class refusing_setup final : public daemon_service::service_setup {
  public:
    refusing_setup() { previous_ = set_instance(this); }
    ~refusing_setup() { set_instance(previous_); }
    uint32_t install_service(const std::string&, const std::string&, const std::string&) override {
        installs.fetch_add(1);
        return 1;
    }
    uint32_t remove_service(bool) override { return 0; }
    std::atomic<int> installs{0};

  private:
    service_setup* previous_;
};

// A signed package of one agent command; the tampered one changes its
// script after signing.
struct packages {
    tarq_test::temp_tree tree;
    std::string signed_path, tampered_path;

    // The agent's script appends its pid to pid_file, when given; one that
    // forks leaves its child's in pid_file + ".children" and waits for it.
    explicit packages(const std::string& pid_file = "", bool forks = false) {
        script_ = "#!/bin/sh\n" + (pid_file.empty() ? "" : "echo $$ >>" + pid_file + "\n") +
                  (forks ? "sleep 100000 >/dev/null &\necho $! >>" + pid_file + ".children\nwait\n"
                         : "exec sleep 100000\n");
        signed_path = make("good", "agent");
        tampered_path = make("bad", "other");
        tree.write("bad/bin/agent.sh", "#!/bin/sh\necho changed\n");
    }
    std::string make(const std::string& folder, const std::string& command) {
        tree.mkdir(folder + "/bin");
        const std::string script = tree.write(folder + "/bin/agent.sh", script_);
        ::chmod(script.c_str(), 0755);
        element manifest;
        manifest.parse(R"({"files":[{"src":"bin/agent.sh"}],"commands":{}})");
        manifest.at_path("files[0].hash").make_string() = daemon_test::sha512_base64(script);
        manifest.at_path("commands")
            .make_object()[command]
            .parse(
                R"({"binary":"bin/agent.sh","options":{"continuous":"true"},
                "options_allow":["k","session","session_switch"]})");
        daemon_test::sign(manifest, tree);
        return tree.write(folder + "/vask_daemon.json", manifest.to_string());
    }

  private:
    std::string script_;
};

// The test key as the production key of the system store, which the service reads.
class production_key {
  public:
    production_key() { set(daemon_test::key().blob_base64); }
    ~production_key() { set(""); }

  private:
    static void set(const std::string& blob) {
        tarq::set_config_string_ex(tarq::config_scope_system, daemon_impl::production_key_setting,
                                   blob, false);
    }
};

// The launcher's "--service" in the sessions of the daemon tests' harness,
// for the whole test program, which ends it with the sessions.
class root_service {
  public:
    root_service() : copy_("/tmp/vask-rnr") {
        std::filesystem::remove("/usr/share/dbus-1/services/com.vask.daemon.service");
        process_ = std::make_unique<daemon_test::service_process>(copy_);
        up_ = process_->knows_console();
    }
    bool up() const { return up_; }
    // Killed, as by an outside hand, and started again.
    void restart() {
        process_->kill();
        process_ = std::make_unique<daemon_test::service_process>(copy_);
    }
    std::string log() const { return process_->log(); }
    // The instance record's text, empty when there is none.
    std::string record_of(const std::string& instance) const {
        std::error_code ec;
        for (const auto& entry :
             std::filesystem::directory_iterator(copy_.folder() + "/sessions", ec))
            if (entry.path().filename().string().find(instance) != std::string::npos)
                return daemon_test::slurp(entry.path());
        return {};
    }

  private:
    production_key key_;
    daemon_test::daemon_copy copy_;
    std::unique_ptr<daemon_test::service_process> process_;
    bool up_ = false;
};

// A shares stream 2 and runs the chain; B records what A tells it.
struct restart_pair {
    viewing_pair p;
    tarq::refc_obj<recording_commands> at_b = tarq::make_refc<recording_commands>();
    tarq::refc_obj<recording_sink> share = tarq::make_refc<recording_sink>();
    tarq_test::log_capture logs; // from the connection's start on

    restart_pair(const std::string& package, const std::string& agent, bool sharing = true) {
        p.sb->set_command_handler(at_b);
        if (sharing) p.sa->add_stream(2, share, true);
        p.a->set_daemon_package(package.empty() ? 1 : 0, package);
        p.a->set_restart_agent([agent](const std::string& key, element& out) {
            if (key.empty()) return 1; // nothing runs for this session yet
            if (!agent.empty()) out.parse(agent);
            return 0;
        });
    }
    // Log lines of context "desktop" since the connection started, in order.
    std::vector<std::string> desktop_lines() const {
        std::vector<std::string> out;
        for (const auto& l : logs.lines())
            if (l.rfind("desktop: ", 0) == 0) out.push_back(l.substr(9));
        return out;
    }
    std::vector<std::string> handles_sent() const {
        std::vector<std::string> out;
        for (const auto& c : at_b->seen())
            if (c.name == "handles" && c.args.find("restart_active") != std::string::npos)
                out.push_back(c.args);
        return out;
    }
    bool notified(const std::string& text) const {
        for (const auto& n : p.a->notices())
            if (n.count("text") && n.at("text") == text) return true;
        return false;
    }
};

// Without a service that answers, the installation is tried and the runtime
// folder stays empty.
TEST(RestartChainWithoutService, AnEmptyRuntimeFolderEndsTheChain) {
    REQUIRE_PRIVATE_ROOT();
    refusing_setup setup;
    restart_pair t("/nonexistent/vask_daemon.json", R"({"id":"i","command":"c","opts":{}})");
    t.p.sa->enable_restart(true);
    ASSERT_TRUE(eventually(
        [&] { return t.logs.has("desktop: enabling restart&resume failed - no runtime"); }));
    EXPECT_EQ(setup.installs.load(), 1);
    EXPECT_FALSE(t.p.sa->restart_active());
    EXPECT_EQ(t.share->ioctls(), std::vector<std::string>{"proxy_reboot_init="});
    EXPECT_EQ(t.p.a->agent_keys(), std::vector<std::string>{""});
    EXPECT_TRUE(t.handles_sent().empty());
}

class RestartChain : public testing::Test {
  protected:
    // Kept to the program's end: the service and the agents' commands run
    // until the harness goes, which ends every child of the program.
    static void SetUpTestSuite() {
        daemon_test::harness& h = daemon_test::harness::get();
        if (!h.skip_reason().empty() || !h.up_failure().empty() || service_) return;
        pid_file_ = h.dir() + "/rnr.pids";
        std::ofstream(pid_file_).close();
        ::chmod(pid_file_.c_str(), 0666);
        packages_ = new packages(pid_file_);
        service_ = new root_service;
    }
    void SetUp() override {
        daemon_test::harness& h = daemon_test::harness::get();
        if (!h.skip_reason().empty()) GTEST_SKIP() << h.skip_reason();
        ASSERT_EQ(h.up_failure(), "");
        ASSERT_TRUE(service_->up()) << service_->log();
    }
    static inline std::string pid_file_;
    static inline packages* packages_ = nullptr;
    static inline root_service* service_ = nullptr;
};

TEST_F(RestartChain, TheAgentStartsAndTheHostValueIsWatched) {
    restart_pair t(packages_->signed_path,
                   R"({"id":"rnr-ok","command":"agent","opts":{"k":"v","n":7}})");
    // A second enable while the chain runs starts nothing more.
    t.p.sa->enable_restart(true);
    t.p.sa->enable_restart(true);
    ASSERT_TRUE(
        eventually([&] { return t.logs.has("desktop: monitoring restart_enabled in root"); }));
    EXPECT_EQ(t.desktop_lines(), (std::vector<std::string>{
                                     "enabling restart&resume",
                                     "daemon package: " + packages_->signed_path,
                                     "calling restart&resume step2",
                                     "restart&resume step2, runtime: " + runtime_folder,
                                     "restart&resume started",
                                     "monitoring restart_enabled in root",
                                 }));
    EXPECT_TRUE(t.p.sa->restart_active());
    EXPECT_EQ(t.p.a->agent_keys(), (std::vector<std::string>{"", runtime_folder}));
    EXPECT_EQ(t.share->ioctls(), std::vector<std::string>{"proxy_reboot_init="});
    // The service holds the started instance with the host's text options and the switch.
    const std::string record = service_->record_of("rnr-ok");
    EXPECT_NE(record.find("session_switch"), std::string::npos) << record;
    EXPECT_EQ(record.find("\"n\""), std::string::npos) << "only text options go on";
    ASSERT_TRUE(eventually([&] { return t.handles_sent().size() == 1; }));
    EXPECT_EQ(t.handles_sent()[0], handles(true));
    EXPECT_TRUE(t.notified(enabled_notice));
    EXPECT_EQ(t.p.a->tree().notify_count("restart_enabled"), 1u);
    EXPECT_EQ(desktop::restart_watcher_count.load(), 1u);

    // Only the number 0 ends it.
    element value;
    t.p.a->tree().set_text("restart_enabled", "0");
    value.make_number() = 1;
    t.p.a->tree().set("restart_enabled", value);
    value.make_number() = 0;
    t.p.a->tree().set("restart_enabled", value);
    ASSERT_TRUE(eventually([&] { return t.handles_sent().size() == 2; }));
    EXPECT_EQ(t.handles_sent()[1], handles(false));
    EXPECT_FALSE(t.p.sa->restart_active());
    EXPECT_TRUE(eventually([&] { return t.notified(disabled_notice); }));
    EXPECT_EQ(t.p.a->restart_stops(), 1);
    EXPECT_EQ(t.p.a->tree().notify_count("restart_enabled"), 0u);
    EXPECT_EQ(desktop::restart_watcher_count.load(), 0u);
    std::size_t disables = 0;
    for (const auto& l : t.desktop_lines())
        disables += l == "disabling restart&resume";
    EXPECT_EQ(disables, 1u);
    daemon_client::ipc_client().delete_instance("rnr-ok");
}

// The host's null agent for the runtime folder: one runs already, and it is watched.
TEST_F(RestartChain, AnAgentAlreadyRunningIsWatchedAndStopsQuietly) {
    restart_pair t(packages_->signed_path, "");
    t.p.sa->enable_restart(true);
    ASSERT_TRUE(
        eventually([&] { return t.logs.has("desktop: monitoring restart_enabled in root"); }));
    ASSERT_TRUE(eventually([&] { return t.handles_sent().size() == 1; }));
    EXPECT_TRUE(t.logs.has("desktop: restart&resume already running"));
    EXPECT_FALSE(t.logs.has("desktop: restart&resume started"));
    EXPECT_EQ(t.p.a->tree().notify_count("restart_enabled"), 1u);
    // The peer's "restart_stop": off without telling the peer.
    t.p.sa->enable_restart(false);
    ASSERT_TRUE(eventually([&] { return !t.p.sa->restart_active(); }));
    EXPECT_TRUE(eventually([&] { return t.p.a->restart_stops() == 1; }));
    EXPECT_TRUE(eventually([&] { return t.p.a->tree().notify_count("restart_enabled") == 0; }));
    EXPECT_EQ(t.handles_sent().size(), 1u);
    EXPECT_FALSE(t.notified(disabled_notice));
}

// The package shipped beside the plug-in is, in a test, beside the test program.
class shipped_package {
  public:
    explicit shipped_package(const std::string& from)
        : folder_(std::filesystem::path(daemon_service::package_file_path()).parent_path()) {
        std::filesystem::create_directories(folder_ / "bin");
        std::filesystem::copy_file(from + "/bin/agent.sh", folder_ / "bin/agent.sh",
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::copy_file(from + "/vask_daemon.json", daemon_service::package_file_path(),
                                   std::filesystem::copy_options::overwrite_existing);
    }
    ~shipped_package() {
        std::filesystem::remove(daemon_service::package_file_path());
        std::filesystem::remove_all(folder_ / "bin");
    }

  private:
    std::filesystem::path folder_;
};

// With a shared stream it restarts; without one nothing is installed and the log says why.
TEST_F(RestartChain, AdministrativeModeRestartsTheSharedStream) {
    shipped_package shipped(packages_->tree.path("good"));
    for (const bool sharing : {false, true}) {
        SCOPED_TRACE(sharing ? "sharing" : "not sharing");
        restart_pair t("", "", sharing);
        t.p.a->tree().set_text("desktop.stream_control", "true");
        std::string credentials;
        string_packet::push_bool(credentials, false);
        for (const char* text : {"s3cr3t-pw", "", "root"})
            string_packet::push_string(credentials, text);
        netbuf args = netbuf::from_string(credentials);
        t.p.sa->handle_cmds("admin_pwd", args);
        if (!sharing) {
            // Nothing is installed for a desktop that is not shared, and the log says so.
            EXPECT_TRUE(t.logs.has("admin_mode: administrative mode refused: not sharing"));
            EXPECT_FALSE(t.logs.has("desktop: signaling restart ..."));
            continue;
        }
        ASSERT_TRUE(eventually([&] { return t.logs.has("desktop: signaling restart ..."); }));
        // The line comes before the stream's stop.
        EXPECT_TRUE(eventually([&] { return t.share->stopped() == 1; }));
        EXPECT_TRUE(eventually([&] {
            for (const auto& c : t.at_b->seen())
                if (c.name == "restart_streaming_view") return true;
            return false;
        }));
        for (const auto& line : t.logs.lines())
            EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
    }
}

// The restart agent's command runs in the console's session, as its user.
TEST_F(RestartChain, TheAgentCommandRunsAsTheConsoleUser) {
    const daemon_test::harness& h = daemon_test::harness::get();
    restart_pair t(packages_->signed_path, R"({"id":"rnr-session","command":"agent","opts":{}})");
    // Commands of earlier tests may run as well: only a new one counts.
    const std::size_t earlier = daemon_test::lines_of(daemon_test::slurp(pid_file_)).size();
    t.p.sa->enable_restart(true);
    ASSERT_TRUE(
        eventually([&] { return t.logs.has("desktop: restart&resume started"); }, session_wait))
        << service_->log();
    EXPECT_TRUE(eventually(
        [&] {
            const auto pids = daemon_test::lines_of(daemon_test::slurp(pid_file_));
            for (std::size_t i = earlier; i < pids.size(); ++i)
                if (daemon_test::running(pids[i], daemon_test::sleeping_command) &&
                    daemon_test::uid_of(pids[i]) == h.fact("uid1"))
                    return true;
            return false;
        },
        session_wait))
        << service_->log();
    EXPECT_EQ(t.handles_sent(), std::vector<std::string>{handles(true)});
    daemon_client::ipc_client().delete_instance("rnr-session");
    // The host may free the session's nodes as soon as the socket has closed.
    t.p.a->shut_down();
    EXPECT_EQ(t.p.a->tree().notify_count("restart_enabled"), 0u);
}

TEST_F(RestartChain, EachFailureLeavesRestartOff) {
    struct failure_case {
        const char* what;
        std::string package; // what the host offers
        std::string agent;   // the host's agent for the runtime folder
        bool sharing;
        std::string line;  // the chain's last log line, after "desktop: "
        int stop_notices;  // host slot 18
        std::string cause; // a log line on the way, when given
    };
    const std::string start_args = R"({"id":"rnr-1","command":"agent","opts":{}})";
    const failure_case cases[] = {
        {"no package from the host", "", start_args, true, "no daemon package to use", 0,
         "desktop: posted task failed: :Error in 'restart_n_resume_enable_step1'"},
        {"a tampered package", packages_->tampered_path, start_args, true,
         "enabling restart&resume failed", 0,
         "daemon: package check error: file signature is invalid (line:45)"},
        {"a failing start", packages_->signed_path,
         R"({"id":"rnr-2","command":"missing","opts":{}})", true, "disabling restart&resume", 1,
         "desktop: daemon start failed: package id or cmd is invalid (line:439)"},
        {"an unsafe instance id", packages_->signed_path,
         R"({"id":"../rnr","command":"agent","opts":{}})", true,
         "daemon start failed: unsafe instance id (line:250)", 1, "daemon: unsafe id"},
        {"incomplete agent arguments", packages_->signed_path,
         R"({"id":"rnr-3","command":"agent"})", true, "disabling restart&resume", 1,
         "desktop: invalid agent args"},
        {"no shared stream", packages_->signed_path, start_args, false,
         "enabling restart&resume failed - :Error in 'get'", 0, std::string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        restart_pair t(c.package, c.agent, c.sharing);
        t.p.sa->enable_restart(true);
        ASSERT_TRUE(eventually([&] { return t.logs.has("desktop: " + c.line); }));
        EXPECT_TRUE(eventually([&] { return !t.p.sa->restart_active(); }));
        EXPECT_TRUE(eventually([&] { return t.p.a->restart_stops() == c.stop_notices; }));
        EXPECT_TRUE(t.handles_sent().empty());
        EXPECT_EQ(t.p.a->tree().notify_count("restart_enabled"), 0u);
        if (!c.cause.empty()) {
            EXPECT_TRUE(t.logs.has(c.cause));
        }
    }
    EXPECT_TRUE(service_->record_of("rnr-").empty()) << "nothing was started";
}

// The forking command's own process, as its command line names it.
constexpr const char* forking_script = "bin/agent.sh";

// The processes named in pid_file that still run and are the ones meant, with their uids.
std::map<std::string, std::string> running_in(const std::string& pid_file,
                                              const std::string& marker) {
    std::map<std::string, std::string> out;
    for (const std::string& pid : daemon_test::lines_of(daemon_test::slurp(pid_file)))
        if (daemon_test::running(pid, marker)) out[pid] = daemon_test::uid_of(pid);
    return out;
}

// The user's side of the test below, in a program of that user's own: the
// plug-in's chain against the service that root runs.
TEST(RestartChainAsUser, TheChainInstallsThroughTheServiceAndStarts) {
    const char* package = std::getenv(as_user_package);
    if (!package) GTEST_SKIP() << "run as a desktop user by RestartChain.ADesktopUser*";
    ASSERT_NE(::getuid(), 0u);
    restart_pair t(package, R"({"id":"rnr-user","command":"agent","opts":{}})");
    t.p.sa->enable_restart(true);
    ASSERT_TRUE(
        eventually([&] { return t.logs.has("desktop: restart&resume started"); }, session_wait));
    EXPECT_TRUE(t.logs.has("daemon: installing...")) << "the package was not installed before";
    EXPECT_TRUE(eventually([&] { return t.handles_sent() == std::vector{handles(true)}; }));
    for (const auto& line : t.logs.lines())
        EXPECT_EQ(line.find("package check error"), std::string::npos) << line;
}

// A desktop user who is no administrator, with a second user on the seat,
// sets up restart and resume: the package goes in through the service, and
// the instance runs as that user, comes back without what it forked after its
// agent is killed and after the service is killed, and waits while the
// console is the other user's.
TEST_F(RestartChain, ADesktopUserSetsUpRestartAndResume) {
    const daemon_test::harness& h = daemon_test::harness::get();
    const std::string pid_file = h.dir() + "/rnr-user.pids";
    for (const std::string& file : {pid_file, pid_file + ".children"}) {
        std::ofstream(file).close();
        ::chmod(file.c_str(), 0666); // the user's command writes them
    }
    // Its own script, so its own id: not installed yet.
    packages user_packages(pid_file, true);
    for (const char* folder : {"", "good", "good/bin"})
        ::chmod(user_packages.tree.path(folder).c_str(), 0755);
    const std::string uid = h.fact("uid1");
    const std::string out = tarq::popen_read(
        "cd / && setpriv --reuid=" + uid + " --regid=" + h.fact("gid1") +
        " --init-groups env -i PATH=/usr/bin:/bin HOME=" + h.dir() + "/home1 XDG_SESSION_ID=s1 " +
        as_user_package + "=" + user_packages.signed_path + " " + tarq::get_exe_path() +
        " --gtest_filter=RestartChainAsUser.* 2>&1");
    ASSERT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << out << service_->log();
    EXPECT_NE(service_->log().find("install of " + user_packages.signed_path + " for uid " + uid),
              std::string::npos);

    // The one command of the instance that runs, once it is a new one.
    std::string copy;
    const auto one_new_copy_as_the_user = [&] {
        const auto now = running_in(pid_file, forking_script);
        if (now.size() != 1 || now.count(copy) || now.begin()->second != uid) return false;
        copy = now.begin()->first;
        return true;
    };
    ASSERT_TRUE(eventually(one_new_copy_as_the_user, session_wait)) << service_->log();

    // Killed with its agent, the command takes what it forked along.
    const auto children = [&] {
        return running_in(pid_file + ".children", daemon_test::sleeping_command);
    };
    ASSERT_TRUE(eventually([&] { return children().size() == 1; }));
    const std::string child = children().begin()->first;
    const daemon_test::printed_process forked(child, daemon_test::sleeping_command);
    daemon_test::printed_process(copy, forking_script).kill_parent();
    EXPECT_TRUE(eventually([&] { return !forked.running(); }, session_wait)) << service_->log();
    // The error rule restarts it 10 s after its start.
    ASSERT_TRUE(eventually(one_new_copy_as_the_user, 2 * session_wait)) << service_->log();
    EXPECT_TRUE(eventually([&] { return children().size() == 1; }));

    service_->restart();
    // The first scan comes 15 s after the service's start.
    ASSERT_TRUE(eventually(one_new_copy_as_the_user, 2 * session_wait)) << service_->log();

    // The console goes to the second user: the instance follows the console
    // and waits, never running as that user; back again, it runs again.
    h.run("activate 2");
    EXPECT_TRUE(
        eventually([&] { return running_in(pid_file, forking_script).empty(); }, session_wait))
        << service_->log();
    h.run("activate 1");
    EXPECT_TRUE(eventually(one_new_copy_as_the_user, session_wait)) << service_->log();
    daemon_client::ipc_client().delete_instance("rnr-user");
}

} // namespace
