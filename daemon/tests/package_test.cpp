/*
 * Builds a small signed package in a temporary folder, installs it and checks both what lands on
 * disk and what is refused. The fixture writes the files, lists them with their hashes in a
 * manifest and makes the test key the production key. A test then alters the manifest or the
 * files, signs, and hands the path to make_package_installer, which verifies the signature;
 * write() then installs the files and runs the setup commands. Changes to the manifest must come
 * before signing, except where a broken signature is the point. The key settings and the install
 * folder belong to the whole process.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "daemon/install/installation.h"
#include "daemon/package/installed_package.h"
#include "daemon/package/manifest.h"
#include "daemon/package/package_installer.h"
#include "daemon/package/verify.h"
#include "daemon/testing/test_key.h"
#include "foundation/fs/config_store.h"
#include "foundation/json/zarnjson.h"
#include "foundation/process/system_info.h"
#include "foundation/testing/eventually.h"
#include "foundation/testing/fs_test_util.h"

namespace {

using tarq_test::failure_of;
using tarq_test::mode_of;
using tarq_test::slurp;
using tarq_test::temp_tree;

using daemon_test::key;
using daemon_test::sh;
using daemon_test::sha512_base64;
using daemon_test::sign;

// The members are public because the case table below reaches them through a package_test&, which
// protected access from a derived test class would not allow.
class package_test : public testing::Test {
  public:
    // Also called by hand between the cases of one test, so it has to build everything again from
    // nothing.
    void SetUp() override {
        tarq::set_config_string_ex(tarq::config_scope_system, daemon_impl::production_key_setting,
                                   key().blob_base64, true);
        // Packages end up in opt/packages under the temporary folder and not on the machine.
        daemon_service::installation::get().set_install_folder(tree_.path("opt"));
        tree_.mkdir("pkg/bin");
        tree_.mkdir("pkg/lib");
        // Made executable for its owner alone, so that the install has a mode to widen: 0700 here,
        // 0755 once installed.
        run_ = tree_.write("pkg/bin/run.sh", "#!/bin/sh\necho run\n");
        ::chmod(run_.c_str(), 0700);
        tree_.write("pkg/lib/data.txt", "data");
        setup_ = tree_.write("pkg/bin/setup.sh", "#!/bin/sh\necho done > \"$1\"\n");
        ::chmod(setup_.c_str(), 0755);
        // Parsing replaces the whole manifest, which also drops files and setup commands added by
        // an earlier case.
        manifest_.parse(R"({"files":[], "commands":{"run":{"binary":"bin/run.sh"}}})");
        // The order matters: the cases below address run.sh as files[0], data.txt as files[1] and
        // setup.sh as files[2].
        add_file("bin/run.sh", "");
        add_file("lib/data.txt", "");
        add_file("bin/setup.sh", "");
    }
    // The configuration outlives the fixture, so a key or the development mode left here would
    // change the outcome of later tests.
    void TearDown() override {
        tarq::set_config_string_ex(tarq::config_scope_system, daemon_impl::production_key_setting,
                                   "", true);
        tarq::set_config_string_ex(tarq::config_scope_system, daemon_impl::development_key_setting,
                                   "", true);
        tarq::set_config_string_ex(tarq::config_scope_system, daemon_impl::service_mode_setting, "",
                                   true);
    }

    // The hash is taken from the file as it is now: it must already exist, and changing it
    // afterwards makes the package invalid. With no dst the file keeps its relative source path
    // when installed.
    void add_file(const std::string& src, const std::string& dst) {
        zarnjson::element item;
        item.at_path("src").make_string() = src;
        if (!dst.empty()) item.at_path("dst").make_string() = dst;
        item.at_path("hash").make_string() = sha512_base64(tree_.path("pkg/" + src));
        manifest_.at_path("files").make_array().push_back(std::move(item));
    }
    // Only lists the command; it runs during the installer's write(). The parsed template supplies
    // an args array with one slot for args[0] to fill.
    void add_setup(const std::string& binary, const std::string& arg) {
        zarnjson::element command;
        command.parse(R"({"binary":"", "args":[""]})");
        command.at_path("binary").make_string() = binary;
        command.at_path("args[0]").make_string() = arg;
        manifest_.at_path("prepare").make_array().push_back(std::move(command));
    }
    // Signs the manifest and writes it beside the package files.
    std::string write_manifest() {
        // Signs the manifest in its present state, so each later change needs another call.
        sign(manifest_, tree_);
        return tree_.write("pkg/vask_daemon.json", manifest_.to_string());
    }
    // Means something only once id_ has been set, by install() or by the test itself.
    std::string installed(const std::string& relative) const {
        return tree_.path("opt/packages/" + id_ + "/" + relative);
    }
    void install() {
        auto installer = daemon_impl::make_package_installer(write_manifest());
        // Stored between loading and writing on purpose. If loading fails id_ stays empty; if
        // writing fails it names the folder that must not be left behind.
        id_ = installer->id();
        installer->write();
    }

    temp_tree tree_;
    zarnjson::element manifest_;
    std::string run_, setup_, id_;
};

TEST_F(package_test, installs_signed_package) {
    const std::string marker = tree_.path("setup-ran");
    add_setup("bin/setup.sh", marker);
    const std::string path = write_manifest();
    auto installer = daemon_impl::make_package_installer(path);
    EXPECT_FALSE(installer->is_installed());
    installer->write();
    id_ = installer->id();

    zarnjson::element read;
    daemon_client::read_package(read, path);
    EXPECT_EQ(id_, daemon_client::package_id(read));
    // Works out the id a second time with shell tools: the MD5 of the decoded signature bytes as
    // 32 hex digits. Split at the quotes, "signature":"X has X as its fourth field.
    EXPECT_EQ(id_, sh("grep -o '\"signature\":\"[^\"]*' " + path +
                      " | cut -d'\"' -f4 | base64 -d | md5sum | cut -c1-32"));
    EXPECT_TRUE(installer->is_installed());
    EXPECT_EQ(slurp(installed("lib/data.txt")), "data");
    EXPECT_EQ(mode_of(installed("lib/data.txt")), 0644u);
    // 0700 | 0055 is 0755: group and others gain read access, and execute too because the owner
    // has it. The data file gets 0644.
    EXPECT_EQ(mode_of(installed("bin/run.sh")), 0700u | 0055u) << "execute wherever readable";
    // setup.sh writes to its first argument, so the marker shows that the command ran and got its
    // argument.
    EXPECT_EQ(slurp(marker), "done\n");
    EXPECT_TRUE(std::filesystem::exists(installed("vask_daemon.json")));
    EXPECT_EQ(daemon_impl::get_command_spec(id_, "run").get_string_at("binary", ""), "bin/run.sh");
    // An unknown command gives a null element instead of a failure.
    EXPECT_EQ(daemon_impl::get_command_spec(id_, "run.x").kind(), zarnjson::kind_null);

    // A second write only notices the package is there.
    daemon_impl::make_package_installer(path)->write();
    installer->remove();
    EXPECT_FALSE(std::filesystem::exists(installed("")));
}

// Each case spoils one thing of a good package; loading or writing refuses it.
TEST_F(package_test, refuses_what_is_not_genuine) {
    // spoil runs after SetUp and before signing, so the signature always fits the spoiled manifest
    // and the refusal must come from the check named in the case.
    const struct {
        const char* what;
        std::function<void(package_test&)> spoil;
        const char* error;
    } cases[] = {
        {"changed byte", [](package_test& t) { t.tree_.write("pkg/lib/data.txt", "dato"); },
         "file signature is invalid (line:45)"},
        {"hash not base64",
         [](package_test& t) { t.manifest_.at_path("files[1].hash").make_string() = "####"; },
         "file signature is invalid - not base64 (line:38)"},
        {"item without hash",
         [](package_test& t) {
             // Adds a bare string where the other items are objects, so there is no place for a
             // hash.
             t.manifest_.at_path("files").make_array().emplace_back().make_string() =
                 "lib/data.txt";
         },
         "file hash is missing"},
        {"wild card",
         [](package_test& t) { t.manifest_.at_path("files[1].src").make_string() = "lib/*"; },
         "wild cards not allowed"},
        {"destination outside the package",
         [](package_test& t) { t.manifest_.at_path("files[1].dst").make_string() = "../../x"; },
         "invalid file path"},
        {"symbolic link source",
         [](package_test& t) {
             // The link leads to a file with the very same bytes, so the hash would match; the
             // file is refused for being a link.
             std::filesystem::remove(t.tree_.path("pkg/lib/data.txt"));
             std::filesystem::create_symlink(t.tree_.path("data"),
                                             t.tree_.path("pkg/lib/data.txt"));
             t.tree_.write("data", "data");
         },
         "file does not exist (line:119)"},
        {"source is no regular file",
         [](package_test& t) {
             // Opening a FIFO for reading blocks until someone writes, so the type has to be
             // checked before the open. Should that order change, this case would hang.
             std::filesystem::remove(t.tree_.path("pkg/lib/data.txt"));
             ::mkfifo(t.tree_.path("pkg/lib/data.txt").c_str(), 0644);
         },
         "file does not exist (line:119)"},
        {"failing setup command",
         [](package_test& t) {
             // The script has changed, so its hash is renewed; otherwise the hash check would
             // refuse the package before the command ever ran.
             t.tree_.write("pkg/bin/setup.sh", "#!/bin/sh\nexit 3\n");
             t.manifest_.at_path("files[2].hash").make_string() =
                 sha512_base64(t.tree_.path("pkg/bin/setup.sh"));
             t.add_setup("bin/setup.sh", "x");
         },
         "cannot setup package (line:335)"},
        {"setup not executable", [](package_test& t) { t.add_setup("lib/data.txt", "x"); },
         "cannot setup package (line:330)"},
        {"setup outside the package",
         [](package_test& t) { t.add_setup("../../../bin/true", "x"); },
         "cannot setup package (line:325)"},
    };
    for (const auto& c : cases) {
        // Removed before SetUp writes again: writing data.txt through the leftover link would
        // change the link's target, and opening the leftover FIFO for writing would block.
        std::filesystem::remove_all(tree_.path("pkg"));
        std::filesystem::remove_all(tree_.path("opt"));
        SetUp();
        c.spoil(*this);
        EXPECT_EQ(failure_of([&] { install(); }), c.error) << c.what;
        // With an empty id_ the path is the packages folder itself, which says nothing about this
        // case, so the check counts only when loading succeeded.
        EXPECT_FALSE(std::filesystem::exists(tree_.path("opt/packages/" + id_)) && !id_.empty())
            << c.what << ": a failed write leaves no package folder";
        // Otherwise a following case that fails while loading would be checked against this case's
        // id.
        id_.clear();
    }
}

TEST_F(package_test, signature_covers_the_manifest) {
    const std::string path = write_manifest();
    zarnjson::element changed;
    changed.parse(slurp(path));
    changed.at_path("commands.run.binary").make_string() = "bin/other";
    // Written directly, because write_manifest would sign the change and make it valid. The listed
    // files and their hashes still fit, so only the signature can refuse it.
    tree_.write("pkg/vask_daemon.json", changed.to_string());
    EXPECT_EQ(failure_of([&] { daemon_impl::make_package_installer(path); }),
              "Package signature is invalid.");
}

// The development key counts only where the machine is set up for development.
TEST_F(package_test, development_key_needs_the_setting) {
    // The same key moves from the production setting to the development one, so the outcomes below
    // depend on which setting holds it and not on the key.
    tarq::set_config_string_ex(tarq::config_scope_system, daemon_impl::development_key_setting,
                               key().blob_base64, true);
    tarq::set_config_string_ex(tarq::config_scope_system, daemon_impl::production_key_setting, "",
                               true);
    // Set before signing, so the choice of key is itself covered by the signature.
    manifest_.at_path("signature_key").make_string() = "development";
    const std::string path = write_manifest();
    EXPECT_EQ(failure_of([&] { daemon_impl::make_package_installer(path); }),
              "Package signature is invalid.");
    tarq::set_config_string_ex(tarq::config_scope_system, daemon_impl::service_mode_setting,
                               "development", true);
    EXPECT_EQ(failure_of([&] { daemon_impl::make_package_installer(path); }), "(no failure)");
    // An install for a caller other than root.
    const daemon_impl::production_key_only only_production(true);
    EXPECT_EQ(failure_of([&] { daemon_impl::make_package_installer(path); }),
              "Package signature is invalid.");
}

TEST_F(package_test, manifest_limits) {
    // The limit is 51200 bytes, itself allowed: 2 + 51198 passes and fails later for want of
    // files, while 2 + 51199 is one byte too many. The other texts each get one check further:
    // files, then commands, then signature.
    const struct {
        std::string text;
        const char* error;
    } cases[] = {
        {std::string("{}") + std::string(51198, ' '), "files are missing (line:101)"},
        {std::string("{}") + std::string(51199, ' '), "daemon file missing or too big (line:86)"},
        {R"({"files":["a"]})", "commands are missing (line:105)"},
        {R"({"files":["a"],"commands":{"c":{}}})", "signature is missing (line:110)"},
    };
    for (const auto& c : cases) {
        const std::string path = tree_.write("m.json", c.text);
        zarnjson::element m;
        EXPECT_EQ(failure_of([&] { daemon_client::read_package(m, path); }), c.error);
    }
    zarnjson::element m;
    // A missing file gives the same failure as one that is too big.
    EXPECT_EQ(failure_of([&] { daemon_client::read_package(m, tree_.path("none")); }),
              "daemon file missing or too big (line:86)");
    // package_id needs nothing but the signature, so this manifest skips read_package, which would
    // refuse it for its missing files.
    m.parse(R"({"signature":"!!!!"})");
    EXPECT_EQ(failure_of([&] { daemon_client::package_id(m); }),
              "package signature is invalid  (line:73)");
}

} // namespace

namespace {

// An install killed with SIGKILL while its setup command runs, then asked again.
TEST_F(package_test, an_install_killed_during_its_setup_is_done_again) {
    const std::string started = tree_.path("setup-started");
    // The first run waits to be killed; the one after the kill finds its mark.
    const std::string slow = tree_.write(
        "pkg/bin/slow.sh", "#!/bin/sh\n[ -e \"$1\" ] && exit 0\n: > \"$1\"\nexec sleep 8\n");
    ::chmod(slow.c_str(), 0755);
    add_file("bin/slow.sh", "");
    add_setup("bin/slow.sh", started);
    const std::string path = write_manifest();
    // Made before the fork, so the parent can still ask it for the id after the child is gone.
    auto installer = daemon_impl::make_package_installer(path);
    const pid_t writer = ::fork();
    // The child must leave through _exit: a normal return would run the rest of the test and the
    // fixture's destructors, which would delete the folder the parent still uses.
    if (writer == 0) {
        installer->write();
        ::_exit(0);
    }
    // Waiting for the mark puts the kill in the middle of write(). The waitpid that follows makes
    // sure the writer is gone before its leftovers are examined.
    ASSERT_TRUE(tarq_test::eventually([&] { return std::filesystem::exists(started); }));
    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);

    auto& installation = daemon_service::installation::get();
    // Files may already have been copied, but a package whose setup did not finish does not count
    // as installed.
    EXPECT_FALSE(installation.is_package_installed(installer->id()));
    // A new installer on the same manifest has the same signature and so the same id, which is why
    // the first one's id can be asked about below.
    auto again = daemon_impl::make_package_installer(path);
    EXPECT_FALSE(again->is_installed());
    again->write();
    EXPECT_TRUE(installation.is_package_installed(installer->id()));
    id_ = installer->id();
    EXPECT_TRUE(std::filesystem::exists(installed("vask_daemon.json")));
    EXPECT_TRUE(std::filesystem::exists(installed("bin/slow.sh")));
    // Counts whatever lies in the packages folder, so a partial copy under some other name would
    // be noticed as well.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator(tree_.path("opt/packages")))
        ++entries;
    EXPECT_EQ(entries, 1u) << "nothing of the killed install is left";
}

} // namespace
