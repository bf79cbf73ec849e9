/*
 * Exercises the installation names and idle countdown, the file helpers, the process layer and the
 * package check inside the test process, with no service running. Two fakes take the place of real
 * effects: one counts service removals, the other keeps the callback of a start so that a test can
 * play the process's life by hand. The installation and the process layer are shared by the whole
 * process, so tests reset the idle count around their use, and the unswitched layer has to be
 * checked before the switch.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "daemon/client/plugin_tasks.h"
#include "daemon/install/installation.h"
#include "daemon/install/service_setup.h"
#include "daemon/os/os_fs.h"
#include "daemon/os/os_sys.h"
#include "foundation/flag/testing/scoped_flag.h"
#include "foundation/fs/file_system.h"
#include "foundation/fs/path.h"
#include "foundation/io/netbuf.h"
#include "foundation/testing/fs_test_util.h"
#include "foundation/testing/log_capture.h"

namespace {

using tarq_test::failure_of;
using tarq_test::mode_of;

// Registers itself as the current setup while it lives and puts the previous one back at the end,
// so such objects must be destroyed in reverse order of creation.
class counting_setup final : public daemon_service::service_setup {
  public:
    counting_setup() { previous_ = set_instance(this); }
    ~counting_setup() { set_instance(previous_); }
    uint32_t install_service(const std::string&, const std::string&, const std::string&) override {
        return 1;
    }
    uint32_t remove_service(bool from_service) override {
        // One sum tells both number and kind: a single removal from the service gives 1, while a
        // call from elsewhere would add 100.
        removals += from_service ? 1 : 100;
        return 0;
    }
    int removals = 0;

  private:
    service_setup* previous_;
};

TEST(daemon_installation, names_and_folders) {
    auto& installation = daemon_service::installation::get();
    const std::string library_folder = tarq::get_directory(tarq::get_this_dll_path());
    // The flag picks the program: false gives the one beside the loaded library, true the
    // installed one under /opt.
    EXPECT_EQ(installation.command_line({"--service-agent", "--proxy-version"}, false),
              (std::vector<std::string>{library_folder + "/vask_daemon", "--service-agent",
                                        "--proxy-version"}));
    EXPECT_EQ(installation.command_line({}, true),
              std::vector<std::string>{"/opt/vask_daemon/vask_daemon"});
    EXPECT_EQ(installation.packages_folder(""), "/opt/vask_daemon/packages");
    EXPECT_EQ(installation.packages_folder("ab12"), "/opt/vask_daemon/packages/ab12");
    EXPECT_EQ(installation.runtime_folder(), "/run/vask_daemon");
    EXPECT_EQ(
        installation.files_to_install(),
        (std::set<std::string>{"vask_daemon", tarq::get_file_name(tarq::get_this_dll_path())}));
    std::string description;
    EXPECT_EQ(installation.name_and_description(description), "vask_daemon");
    EXPECT_EQ(description, "VASK Daemon for Pelmora");
    EXPECT_EQ(daemon_service::package_file_path(), library_folder + "/vask_daemon.json");
}

TEST(daemon_installation, idle_countdown_removes_at_the_thirteenth_check) {
    counting_setup setup;
    auto& installation = daemon_service::installation::get();
    installation.reset_idle();
    // These five checks prove that a reset starts over: if they still counted, the removal would
    // come at the eighth check of the next loop (5 + 8 = 13).
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(installation.idle_check(), 3600000u);
    installation.reset_idle();
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(installation.idle_check(), 3600000u);
    EXPECT_EQ(setup.removals, 0);
    EXPECT_EQ(installation.idle_check(), 0u);
    EXPECT_EQ(setup.removals, 1);
    installation.reset_idle();
}

TEST(daemon_os, file_get_limit_and_runnable) {
    tarq_test::temp_tree tree;
    // The limit is inclusive: 51200 bytes are read whole, one more fails.
    const std::string exact = tree.write("exact", std::string(51200, 'a'));
    EXPECT_EQ(daemon_impl::file_get(exact, 51200).size(), 51200u);
    tree.write("over", std::string(51201, 'a'));
    EXPECT_EQ(failure_of([&] { daemon_impl::file_get(tree.path("over"), 51200); }),
              ":Error in 'file_get'");

    const std::string plain = tree.write("plain", "x");
    ::chmod(plain.c_str(), 0644);
    EXPECT_FALSE(daemon_impl::is_runnable(tree.root()));
    EXPECT_FALSE(daemon_impl::is_runnable(""));
    EXPECT_FALSE(daemon_impl::is_runnable(plain));
    {
        // With the flag off the missing execute bits no longer matter, so the same 0644 file
        // passes.
        flag::testing::scoped_flag off("2021-07-19 LIB-1191 start only executables", false);
        EXPECT_TRUE(daemon_impl::is_runnable(plain));
    }

    ::chmod(plain.c_str(), 0744);
    // Only the owner may execute the source (0744 & 0111 is 0100), yet the copy must be executable
    // for everyone, so the mode is not simply carried over.
    daemon_impl::copy_file(plain, tree.path("copy"));
    EXPECT_EQ(mode_of(tree.path("copy")) & 0111, 0111u);
    daemon_impl::file_put(tree.path("put"), netbuf::from_string("y"));
    EXPECT_EQ(mode_of(tree.path("put")), 0644u);
}

// Starts nothing. Holding the callback keeps the caller's future pending until the test reports an
// end or lets go of it.
class recording_v2 final : public daemon_impl::os_sys_v2, public daemon_impl::os_sys_agents {
  public:
    void start(const tarq::refc_obj<daemon_impl::os_proc_cb>& callback,
               const daemon_impl::options_map&, const std::string&,
               const std::vector<std::string>&) override {
        last = callback;
    }
    tarq::refc_obj<daemon_impl::os_proc_ctrl>
    start_with_control(const tarq::refc_obj<daemon_impl::os_proc_cb>& callback,
                       const daemon_impl::options_map& options, const std::string& binary,
                       const std::vector<std::string>& args) override {
        start(callback, options, binary, args);
        return {};
    }
    void attach(const daemon_impl::pipe_info&, const tarq::refc_obj<daemon_impl::os_proc_cb>&,
                const daemon_impl::options_map&) override {}
    void stop() override { ++stops; }
    tarq::refc_obj<daemon_impl::os_proc_cb> last;
    int stops = 0;
};

TEST(daemon_os, process_layer_switch_and_adapter) {
    // The failure arrives through the future, not from run itself.
    auto before = daemon_impl::os_sys::instance().run("i", {}, "/bin/true", {});
    EXPECT_EQ(failure_of([&] { before.get(); }), "not implemented");

    // Static because the layer keeps using this object after the test returns; the one below may
    // be local since its switch is ignored.
    static recording_v2 v2;
    daemon_impl::switch_to_os_sys_v2(v2, v2);
    daemon_impl::os_sys* switched = &daemon_impl::os_sys::instance();
    recording_v2 other;
    daemon_impl::switch_to_os_sys_v2(other, other);
    EXPECT_EQ(&daemon_impl::os_sys::instance(), switched) << "a second switch changes nothing";

    auto stopped = switched->run("i", {}, "/bin/true", {});
    v2.last->started(1);
    v2.last->stopped(4);
    // The result is already settled as 4, so a late error must not replace it.
    v2.last->error("late");
    v2.last.reset();
    EXPECT_EQ(stopped.get(), 4);

    // Releasing the callback without a final report still settles the future, so a waiting caller
    // cannot hang; the message tells whether started had been reported.
    auto dropped = switched->run("i", {}, "/bin/true", {});
    v2.last->started(1);
    v2.last.reset();
    EXPECT_EQ(failure_of([&] { dropped.get(); }), "not stopped");
    auto never = switched->run("i", {}, "/bin/true", {});
    v2.last.reset();
    EXPECT_EQ(failure_of([&] { never.get(); }), "not started");

    daemon_impl::stop_agents_and_flush(v2);
    EXPECT_EQ(v2.stops, 1);
}

TEST(daemon_tasks, package_check_of_a_missing_file_is_empty) {
    tarq_test::log_capture log;
    auto result = daemon_service::post_package_check("/nonexistent/vask_daemon.json");
    // The caller sees a failed check only as an empty string; the reason goes to the log.
    EXPECT_EQ(result.wait(20000, false), "");
    EXPECT_TRUE(log.has("daemon: package check error: daemon file missing or too big (line:86)"));
}

} // namespace
