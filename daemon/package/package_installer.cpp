/*
 * Reads a whole signed package into memory, checks it, and later writes it to a folder of its own.
 * check_files verifies the manifest first and then each listed file against the digest in that
 * manifest. write takes the content from memory, not from the source files, puts it into a partial
 * folder, runs the setup programs there, stores the manifest copy and renames the folder to its
 * final name. The package id, made from the signature, names that folder, which is how a later
 * installer for the same package finds it installed.
 */
#include "daemon/package/package_installer.h"

#include <stdio.h>

#include <map>
#include <set>
#include <vector>

#include "daemon/flags.h"
#include "daemon/install/installation.h"
#include "daemon/os/os_fs.h"
#include "daemon/package/installed_package.h"
#include "daemon/package/manifest.h"
#include "daemon/package/verify.h"
#include "daemon/site_error.h"
#include "foundation/fs/path.h"
#include "foundation/json/zarnjson.h"
#include "foundation/log/log.h"
#include "foundation/text/strings.h"

namespace daemon_impl {

namespace {

const tarq::log_ctx installer_log("installer");
using daemon_impl::flags::fail_on_setup;

constexpr int site_no_source = 230;
constexpr int site_unreadable_source = 119;
constexpr int site_too_big = 125;
constexpr int site_file_exists = 301;
constexpr int site_no_setup_spec = 325;
constexpr int site_setup_not_runnable = 330;
constexpr int site_setup_failed = 335;
constexpr int site_not_installed = 357;
constexpr int setup_limit_s = 10;
// Beside the package folder while it is written; '~' is in no package id.
constexpr const char* partial_suffix = "~partial";

struct package_file {
    netbuf content;
    bool executable = false;
};

// One "files" item; only the object form can carry the digest every file needs.
struct file_item {
    std::string source;
    std::string destination;
    std::string hash;
};

std::string member_string(const zarnjson::element& object, const char* name) {
    const zarnjson::element* member = object.find(name);
    std::string text;
    if (member) member->get_string(text);
    return text;
}

// A plain string item yields only a source, so add_item refuses it for its missing hash.
file_item read_item(const zarnjson::element& item) {
    file_item f;
    if (!item.get_string(f.source) && item.object_members()) {
        f.source = member_string(item, "src");
        f.destination = member_string(item, "dst");
        f.hash = member_string(item, "hash");
    }
    return f;
}

[[noreturn]] void refuse_item(const char* why, const std::string& source) {
    TARQ_LOG(installer_log, "%1%: %2%", std::string(why), source);
    throw tarq::exception(why);
}

// The setup program of one "prepare" item, below the install folder.
struct setup_command {
    std::string program;
    std::vector<std::string> args;
};

bool read_setup(const zarnjson::element& spec, const std::string& install_dir, setup_command& out) {
    const std::string binary = member_string(spec, "binary");
    if (binary.empty() || !is_package_path(binary)) return false;
    // The binary is taken from the install folder itself, not from files_destination_prepend: with
    // the prepend "opt", a program written to opt/bin/setup must be listed as "opt/bin/setup".
    // Args that are no strings are dropped.
    out.program = install_dir + "/" + binary;
    if (const zarnjson::element* args = spec.find("args"); args && args->array_items())
        for (const zarnjson::element& arg : *args->array_items())
            if (std::string text; arg.get_string(text)) out.args.push_back(std::move(text));
    return true;
}

class package_ifc final : public package_installer {
  public:
    explicit package_ifc(const std::string& path)
        : path_(path), source_base_(tarq::get_directory(path)) {}

    void check_files() {
        read_verified_manifest();
        apply_source_prepend(member_string(manifest_, "files_source_prepend"));
        // No null checks are needed here: read_package has refused a manifest whose files member
        // is not a non-empty array.
        for (const zarnjson::element& item : *manifest_.find("files")->array_items())
            add_item(read_item(item));
        // Set after the files have passed; until then is_installed answers false and remove
        // refuses.
        id_ = daemon_client::package_id(manifest_);
        install_dir_ = daemon_service::installation::get().packages_folder(id_);
    }

    bool is_installed() override {
        return !id_.empty() && exists(install_dir_) && !is_file(install_dir_);
    }

    // Everything goes into a folder beside the package's, renamed into place
    // at the end: a package folder is always a whole install, and what an
    // interrupted install left is never counted as one.
    void write() override {
        TARQ_LOG(installer_log, "writing package: %1%", install_dir_);
        if (is_installed()) {
            TARQ_LOG(installer_log, "already installed");
            return;
        }
        // With the id abc the files go to abc~partial in the same parent folder, so the final step
        // is a plain rename and not a copy.
        const std::string partial = install_dir_ + partial_suffix;
        if (exists(partial)) {
            TARQ_LOG(installer_log, "removing an interrupted install: %1%", partial);
            os_fs::instance().delete_recursive(partial);
        }
        create_directories(partial);
        bool written = false;
        struct guard {
            package_ifc& self;
            const std::string& partial;
            bool& written;
            // Without the flag a failed setup leaves the package installed as
            // far as it came.
            ~guard() {
                if (written) return;
                try {
                    if (fail_on_setup.enabled())
                        os_fs::instance().delete_recursive(partial);
                    else
                        self.move_into_place(partial);
                } catch (...) {
                    tarq::log_dropped("installer", "the next install removes what is left");
                }
            }
        } cleanup{*this, partial, written};
        // Setup programs are run from the files just written, so the files come first; the rename
        // is last so that the final name appears with everything in it.
        write_files(partial);
        run_setup(partial);
        write_installed_manifest(partial, manifest_);
        move_into_place(partial);
        TARQ_LOG(installer_log, "done");
        written = true;
    }

    std::string install_dir() override { return install_dir_; }
    std::string id() override { return id_; }

    void remove() override {
        if (id_.empty()) throw site_error("not installed", site_not_installed);
        os_fs::instance().delete_recursive(install_dir_);
    }

  private:
    void read_verified_manifest() {
        try {
            daemon_client::read_package(manifest_, path_);
            verify::instance().verify_json(manifest_);
        } catch (const tarq::exception& e) {
            // With the production key required, every tarq::exception from reading or verifying
            // reaches the caller as the same signature_invalid text; the real reason goes to the
            // log only.
            if (!production_key_only::active()) throw;
            TARQ_LOG(installer_log, "unverified package: %1%", e.what());
            throw tarq::exception(signature_invalid);
        }
    }

    void move_into_place(const std::string& partial) {
        // rename replaces an empty folder but fails on one with content, so an install that
        // appeared in the meantime is not overwritten.
        if (::rename(partial.c_str(), install_dir_.c_str()) != 0)
            throw tarq::exception::error_from_errno_path("rename", "write", install_dir_);
    }

    // Each leading ".." moves the base one folder up and the rest is appended: from /a/b/c,
    // "../../lib" first gives /a/b with "../lib" left, then /a with "lib" left, and ends as
    // /a/lib. This has to run before the items are added, because their paths build on
    // source_base_.
    void apply_source_prepend(std::string prefix) {
        while (tarq::starts_with(prefix, "..")) {
            source_base_ = tarq::get_directory(source_base_);
            prefix.erase(0, prefix.size() == 2 ? 2 : 3);
        }
        if (!prefix.empty()) source_base_ += "/" + prefix;
    }

    void add_item(file_item f) {
        if (f.source.empty()) throw site_error("file is missing", site_no_source);
        TARQ_LOG(installer_log, "check %1% (dst:%2% hash:%3%) ...", f.source, f.destination,
                 f.hash.empty() ? 0 : 1);
        if (f.hash.empty()) refuse_item("file hash is missing", f.source);
        if (f.source.find('*') != std::string::npos)
            refuse_item("wild cards not allowed", f.source);
        // Without a dst the source's folder is kept, so lib/x.so stays lib/x.so. A dst of "."
        // means the top folder and is stored as empty, which gives the key x.so; a dst of "out"
        // gives out/x.so.
        if (f.destination.empty()) f.destination = tarq::get_directory(f.source);
        if (f.destination == ".") f.destination.clear();
        if (!is_package_path(f.source) ||
            (!f.destination.empty() && !is_package_path(f.destination)))
            refuse_item("invalid file path", f.source);
        read_sources("/" + f.source, f.destination, f.hash);
    }

    void read_sources(const std::string& source, const std::string& destination,
                      const std::string& hash) {
        const std::string name = tarq::get_file_name(source);
        const std::string key = destination.empty() ? name : destination + "/" + name;
        const std::string full = source_base_ + source;
        TARQ_LOG(installer_log, "read file %1%%2% -> %3%", source_base_, source, key);
        netbuf content;
        try {
            // The limit here bounds one file, the sum below the package. Two files of 30 MiB each
            // pass this one, but the second brings total_ to 62914560, above the 52428800 allowed.
            content = file_get(full, max_package_size);
        } catch (...) {
            TARQ_LOG(installer_log, "file does not exist");
            throw site_error("file does not exist", site_unreadable_source);
        }
        total_ += content.size();
        if (total_ > max_package_size) {
            TARQ_LOG(installer_log, "package size too big - 50MB allowed");
            throw site_error("package size is too big", site_too_big);
        }
        // Checked before the content is stored, so files_ holds only bytes that match their
        // digest.
        verify::instance().verify_content(content, hash);
        // Of two items with the same key the later one stays, while total_ has counted both. An
        // item has no field for the executable bit, so it comes from the source file.
        files_[key] = {std::move(content), is_executable(full)};
    }

    void write_files(const std::string& folder) {
        std::string root = folder;
        if (const std::string prepend = member_string(manifest_, "files_destination_prepend");
            !prepend.empty()) {
            if (!is_package_path(prepend)) refuse_item("invalid file path", prepend);
            root += "/" + prepend;
        }
        root += "/";
        std::set<std::string> folders;
        for (const auto& [key, file] : files_) {
            const std::string path = root + key;
            // Many keys can share a folder; the set has each one created once.
            if (const std::string folder = tarq::get_directory(path); folders.insert(folder).second)
                create_directories(folder);
            TARQ_LOG(installer_log, "write file %1% %2%", path, file.executable ? "exe" : "");
            // The partial folder started empty and the keys are unique, so this can catch keys
            // that differ as text but name one file, such as X and x on a case-insensitive file
            // system.
            if (exists(path)) {
                TARQ_LOG(installer_log, "file %1% already exists", path);
                throw site_error("cannot setup package", site_file_exists);
            }
            file_put(path, file.content);              // mode 0644
            if (file.executable) set_executable(path); // 0755
        }
        TARQ_LOG(installer_log, "written %1% files", files_.size());
    }

    void run_setup(const std::string& folder) {
        const zarnjson::element* prepare = manifest_.find("prepare");
        if (!prepare || !prepare->array_items()) return;
        // The programs run in manifest order, and the first that fails stops the rest. The folder
        // still has its partial name, so the paths they see are not the final ones.
        for (const zarnjson::element& spec : *prepare->array_items()) {
            setup_command command;
            const bool readable = read_setup(spec, folder, command);
            if (!readable) {
                TARQ_LOG(installer_log, "cannot get setup command");
                throw site_error("cannot setup package", site_no_setup_spec);
            }
            if (fail_on_setup.enabled() && !is_runnable(command.program)) {
                TARQ_LOG(installer_log, "setup command is not executable: %1%", command.program);
                throw site_error("cannot setup package", site_setup_not_runnable);
            }
            TARQ_LOG(installer_log, "preparing %1% [%2%]", command.program,
                     tarq::join(",", command.args));
            const int status =
                os_fs::instance().system(command.program, command.args, setup_limit_s);
            if (status != 0) {
                TARQ_LOG(installer_log, "setup command failed: %1% => %2%", command.program,
                         status);
                throw site_error("cannot setup package", site_setup_failed);
            }
        }
    }

    zarnjson::element manifest_;
    std::map<std::string, package_file> files_;
    std::string path_;
    std::string source_base_;
    std::string install_dir_;
    std::string id_;
    uint64_t total_ = 0;
};

} // namespace

// An exception from check_files leaves the caller without an installer, so one that is returned
// has its id, folder and verified files set.
tarq::refc_obj<package_installer> make_package_installer(const std::string& path) {
    tarq::refc_obj<package_ifc> installer(new package_ifc(path));
    installer->check_files();
    return installer;
}

} // namespace daemon_impl
