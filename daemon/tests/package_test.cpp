#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "daemon/package/command_spec.h"
#include "daemon/package/manifest.h"
#include "daemon/package/package_installer.h"
#include "daemon/package/verify.h"
#include "daemon/service/installation.h"
#include "foundation/fs/config_store.h"
#include "foundation/json/zarnjson.h"
#include "foundation/process/system_info.h"
#include "foundation/testing/fs_test_util.h"

namespace {

using tarq_test::failure_of;
using tarq_test::mode_of;
using tarq_test::slurp;
using tarq_test::temp_tree;

std::string sh(const std::string& command) {
    return tarq::popen_read(command);
}

// A key pair made for this run; its public half in the verifier's blob form.
struct test_key {
    std::string pem;
    std::string blob_base64;
};

const test_key& key() {
    static temp_tree folder;
    static const test_key k = [] {
        test_key made{folder.path("key.pem"), {}};
        sh("openssl genrsa -out " + made.pem + " 4096 2>/dev/null");
        std::string modulus_hex =
            sh("openssl rsa -in " + made.pem + " -noout -modulus | cut -d= -f2");
        // 512 as 16 bits, the modulus, 3 as 16 bits, the exponent 65537.
        std::string blob("\x02\x00", 2);
        for (std::size_t i = 0; i + 1 < modulus_hex.size(); i += 2)
            blob.push_back(static_cast<char>(std::stoi(modulus_hex.substr(i, 2), nullptr, 16)));
        blob.append("\x00\x03\x01\x00\x01", 5);
        made.blob_base64 = sh("base64 -w0 " + folder.write("key.blob", blob));
        return made;
    }();
    return k;
}

std::string sha512_base64(const std::string& path) {
    return sh("openssl dgst -sha512 -binary " + path + " | base64 -w0");
}

// Signs the writer's text of the manifest as the package tools do.
void sign(zarnjson::element& manifest, const temp_tree& tree) {
    const std::string text = tree.write("unsigned.json", manifest.to_string());
    manifest.at_path("signature").make_string() =
        sh("openssl dgst -sha512 -binary " + text + " | openssl pkeyutl -sign -inkey " + key().pem +
           " -pkeyopt rsa_padding_mode:pkcs1 | base64 -w0");
}

class package_test : public testing::Test {
  public:
    void SetUp() override {
        tarq::set_config_string_ex(tarq::config_scope_system, daemon_impl::production_key_setting,
                                   key().blob_base64, true);
        daemon_service::installation::get().set_install_folder(tree_.path("opt"));
        tree_.mkdir("pkg/bin");
        tree_.mkdir("pkg/lib");
        run_ = tree_.write("pkg/bin/run.sh", "#!/bin/sh\necho run\n");
        ::chmod(run_.c_str(), 0700);
        tree_.write("pkg/lib/data.txt", "data");
        setup_ = tree_.write("pkg/bin/setup.sh", "#!/bin/sh\necho done > \"$1\"\n");
        ::chmod(setup_.c_str(), 0755);
        manifest_.parse(R"({"files":[], "commands":{"run":{"binary":"bin/run.sh"}}})");
        add_file("bin/run.sh", "");
        add_file("lib/data.txt", "");
        add_file("bin/setup.sh", "");
    }
    void TearDown() override {
        tarq::set_config_string_ex(tarq::config_scope_system, daemon_impl::production_key_setting,
                                   "", true);
        tarq::set_config_string_ex(tarq::config_scope_system, daemon_impl::development_key_setting,
                                   "", true);
        tarq::set_config_string_ex(tarq::config_scope_system, daemon_impl::service_mode_setting, "",
                                   true);
    }

    void add_file(const std::string& src, const std::string& dst) {
        zarnjson::element item;
        item.at_path("src").make_string() = src;
        if (!dst.empty()) item.at_path("dst").make_string() = dst;
        item.at_path("hash").make_string() = sha512_base64(tree_.path("pkg/" + src));
        manifest_.at_path("files").make_array().push_back(std::move(item));
    }
    void add_setup(const std::string& binary, const std::string& arg) {
        zarnjson::element command;
        command.parse(R"({"binary":"", "args":[""]})");
        command.at_path("binary").make_string() = binary;
        command.at_path("args[0]").make_string() = arg;
        manifest_.at_path("prepare").make_array().push_back(std::move(command));
    }
    // Signs the manifest and writes it beside the package files.
    std::string write_manifest() {
        sign(manifest_, tree_);
        return tree_.write("pkg/vask_daemon.json", manifest_.to_string());
    }
    std::string installed(const std::string& relative) const {
        return tree_.path("opt/packages/" + id_ + "/" + relative);
    }
    void install() {
        auto installer = daemon_impl::make_package_installer(write_manifest());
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
    EXPECT_EQ(id_, sh("grep -o '\"signature\":\"[^\"]*' " + path +
                      " | cut -d'\"' -f4 | base64 -d | md5sum | cut -c1-32"));
    EXPECT_TRUE(installer->is_installed());
    EXPECT_EQ(slurp(installed("lib/data.txt")), "data");
    EXPECT_EQ(mode_of(installed("lib/data.txt")), 0644u);
    EXPECT_EQ(mode_of(installed("bin/run.sh")), 0700u | 0055u) << "execute wherever readable";
    EXPECT_EQ(slurp(marker), "done\n");
    EXPECT_TRUE(std::filesystem::exists(installed("vask_daemon.json")));
    EXPECT_EQ(daemon_impl::get_command_spec(id_, "run").get_string_at("binary", ""), "bin/run.sh");
    EXPECT_EQ(daemon_impl::get_command_spec(id_, "run.x").kind(), zarnjson::kind_null);

    // A second write only notices the package is there.
    daemon_impl::make_package_installer(path)->write();
    installer->remove();
    EXPECT_FALSE(std::filesystem::exists(installed("")));
}

// Each case spoils one thing of a good package; loading or writing refuses it.
TEST_F(package_test, refuses_what_is_not_genuine) {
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
             std::filesystem::remove(t.tree_.path("pkg/lib/data.txt"));
             std::filesystem::create_symlink(t.tree_.path("data"),
                                             t.tree_.path("pkg/lib/data.txt"));
             t.tree_.write("data", "data");
         },
         "file does not exist (line:119)"},
        {"source is no regular file",
         [](package_test& t) {
             std::filesystem::remove(t.tree_.path("pkg/lib/data.txt"));
             ::mkfifo(t.tree_.path("pkg/lib/data.txt").c_str(), 0644);
         },
         "file does not exist (line:119)"},
        {"failing setup command",
         [](package_test& t) {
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
        std::filesystem::remove_all(tree_.path("pkg"));
        std::filesystem::remove_all(tree_.path("opt"));
        SetUp();
        c.spoil(*this);
        EXPECT_EQ(failure_of([&] { install(); }), c.error) << c.what;
        EXPECT_FALSE(std::filesystem::exists(tree_.path("opt/packages/" + id_)) && !id_.empty())
            << c.what << ": a failed write leaves no package folder";
        id_.clear();
    }
}

TEST_F(package_test, signature_covers_the_manifest) {
    const std::string path = write_manifest();
    zarnjson::element changed;
    changed.parse(slurp(path));
    changed.at_path("commands.run.binary").make_string() = "bin/other";
    tree_.write("pkg/vask_daemon.json", changed.to_string());
    EXPECT_EQ(failure_of([&] { daemon_impl::make_package_installer(path); }),
              "Package signature is invalid.");
}

// The development key counts only where the machine is set up for development.
TEST_F(package_test, development_key_needs_the_setting) {
    tarq::set_config_string_ex(tarq::config_scope_system, daemon_impl::development_key_setting,
                               key().blob_base64, true);
    tarq::set_config_string_ex(tarq::config_scope_system, daemon_impl::production_key_setting, "",
                               true);
    manifest_.at_path("signature_key").make_string() = "development";
    const std::string path = write_manifest();
    EXPECT_EQ(failure_of([&] { daemon_impl::make_package_installer(path); }),
              "Package signature is invalid.");
    tarq::set_config_string_ex(tarq::config_scope_system, daemon_impl::service_mode_setting,
                               "development", true);
    EXPECT_EQ(failure_of([&] { daemon_impl::make_package_installer(path); }), "(no failure)");
}

TEST_F(package_test, manifest_limits) {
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
    EXPECT_EQ(failure_of([&] { daemon_client::read_package(m, tree_.path("none")); }),
              "daemon file missing or too big (line:86)");
    m.parse(R"({"signature":"!!!!"})");
    EXPECT_EQ(failure_of([&] { daemon_client::package_id(m); }),
              "package signature is invalid  (line:73)");
}

} // namespace
