/*
 * Runs the command line as a small script: tool_run takes the arguments from left to right and
 * acts on an option as soon as it is met, while main turns exceptions into exit codes. Options
 * share state through the object's fields, so --output, --domain, --username and --service-check
 * affect only what comes after them. An option that returns a code ends the scan and leaves the
 * rest unread; std::nullopt lets it go on. Results go to the log and, through write_output, to the
 * output file.
 */
#include "daemon/tool/tool_main.h"

#include <unistd.h>

#include <cstdio>
#include <optional>
#include <thread>

#include "daemon/callers/session_lookup.h"
#include "daemon/client/ifc.h"
#include "daemon/entry/exit_status.h"
#include "daemon/flags.h"
#include "daemon/install/service_setup.h"
#include "daemon/package/manifest.h"
#include "daemon/site_error.h"
#include "daemon/tool/check_issues.h"
#include "foundation/fs/stdio_file.h"
#include "foundation/json/zarnjson.h"
#include "foundation/log/log.h"
#include "foundation/text/strings.h"
#include "foundation/text/url_codec.h"

namespace daemon_tool {

namespace {

const tarq::log_ctx tool_log("vask_daemon");
// Declared off as the library declares them; the compiled-in table turns both on.
using daemon_impl::flags::check_issues_option;
using daemon_impl::flags::sudo_option;

constexpr const char* build_time = "Mon Sep 23 12:46:19 2024";
constexpr int site_invalid_timeout = 179;
constexpr int site_unknown_argument = 183;

constexpr const char* usage_lines[] = {
    " --output [output file]",
    "  dump output of next commands in file",
    " --service-remove",
    "  removes the service",
    " --service-install",
    "  (re)installs the service",
    " --package-install [pkg_file_to_install]",
    "  installs the package by contacting vask_daemon",
    " --package-check [pkg_to_check]",
    "  checks the package by contacting vask_daemon",
    " --package-verify [pkg_to_check]",
    "  checks the package without contacting vask_daemon",
    " --instance-start [instance_id] [pkg_id] [command_id] [cgi instance options]",
    "  starts specified command from with installed package with specified options",
    " --instance-delete [instance_id]",
    "  removes instance_id. associated process will not be monitored any more",
    " --daemon-info",
    "  get installed daemon info",
    " --instance-flags",
    "  returns current executable running options",
    " --check-issues",
    "  returns possible issues found with running the vask_daemon",
};

void print_usage() {
    TARQ_LOG(tool_log, "Build : %1%", std::string(build_time));
    TARQ_LOG(tool_log, "Usage");
    for (const char* line : usage_lines)
        tarq::log_write_str(tool_log, 0, line);
    // Throwing instead of returning makes a run without arguments end in one of main's handlers,
    // with a failure code rather than daemon_exit::ok.
    throw tarq::exception::error_in("main");
}

// One pass over the arguments. An option either lets the scan go on (no
// value) or ends the tool with its exit code.
class tool_run {
  public:
    explicit tool_run(const std::vector<std::string>& args) : args_(args) {}

    // index_ is shared with the option handlers, which move it onto their values. For --output
    // /tmp/x --daemon-info it starts at 0, output() moves it to 1, and the loop steps to 2.
    int32_t scan() {
        for (index_ = 0; index_ < args_.size(); ++index_)
            if (std::optional<int32_t> end = option(args_[index_])) return *end;
        return daemon_exit::ok;
    }

  private:
    using end_code = std::optional<int32_t>;

    end_code option(const std::string& arg) {
        if (arg == "--output") return output();
        // With the flag off, --sudo falls through to the unknown-argument error at the end.
        if (arg == "--sudo" && sudo_option.enabled()) return sudo();
        if (arg == "--service-remove")
            return static_cast<int32_t>(
                daemon_service::service_setup::instance().remove_service(false));
        if (arg == "--domain") return keep(domain_);
        if (arg == "--username") return keep(user_);
        // Accepted for older callers; the installation elevates through
        // pkexec, so the password is dropped unread and never logged.
        if (arg == "--password") return skip_value();
        if (arg == "--service-check") return mark_check_first();
        if (arg == "--service-install") return service_install();
        if (arg == "--package-install") return package_install();
        if (arg == "--package-check") return package_check();
        if (arg == "--package-verify") return package_verify();
        if (arg == "--instance-delete") {
            daemon_client::ipc_client().delete_instance(next_value());
            return std::nullopt;
        }
        if (arg == "--instance-start") return instance_start();
        if (arg == "--daemon-info") return daemon_info();
        if (arg == "--check-issues") return issues();
        if (arg == "--instance-flags") return instance_flags();
        if (arg == "--sleep") return sleep();
        throw daemon_impl::site_error("unknown command line argument", site_unknown_argument);
    }

    // The value is taken as it stands, even if it looks like an option: --output --sleep names a
    // file called --sleep.
    const std::string& next_value() {
        cmdline_inc(index_, args_);
        return args_[index_];
    }

    end_code keep(std::string& field) {
        field = next_value();
        return std::nullopt;
    }

    end_code skip_value() {
        cmdline_inc(index_, args_);
        return std::nullopt;
    }

    end_code mark_check_first() {
        check_first_ = true;
        return std::nullopt;
    }

    // Each write replaces the whole file: it holds the last writer's text.
    void write_output(const std::string& text) {
        // Without --output, or with an empty name, the result is only logged.
        if (output_.empty()) return;
        tarq::stdio_file file(output_, tarq::stdio_file::mode_write);
        file.write_string(text);
        file.close();
    }

    end_code output() {
        output_ = next_value();
        // Opening for writing empties the file at once, so text from an earlier run cannot pass
        // for this run's result if a later option fails.
        tarq::stdio_file(output_, tarq::stdio_file::mode_write).close();
        return std::nullopt;
    }

    end_code sudo() {
        const uid_t real = ::getuid(), effective = ::geteuid();
        // Both ids must be 0: a process with real id 1000 and effective id 0 still ends with
        // not_admin.
        if (real == 0 && effective == 0) return std::nullopt;
        TARQ_LOG(tool_log, "not admin: %1%,%2%", static_cast<unsigned>(real),
                 static_cast<unsigned>(effective));
        return daemon_exit::not_admin;
    }

    end_code service_install() {
        // After --service-check, an empty reason from check_version means the present service will
        // do and nothing is installed. A non-empty reason, or any exception while asking, leads on
        // to the installation.
        if (check_first_) {
            try {
                const std::string reason =
                    daemon_client::check_version(daemon_client::ipc_client(), nullptr);
                if (reason.empty()) return daemon_exit::ok;
                TARQ_LOG(tool_log, "%1%", reason);
            } catch (...) {
                tarq::log_dropped("vask_daemon", "no service to ask: install it");
            }
        }
        // domain_ and user_ are empty unless earlier options set them, and the installer's result
        // becomes the exit code.
        return static_cast<int32_t>(
            daemon_service::service_setup::instance().install_service(domain_, user_, {}));
    }

    end_code package_install() {
        const std::string path = next_value();
        zarnjson::element manifest;
        // The manifest is read before the daemon is asked to install, so an exception here stops
        // the installation.
        daemon_client::read_package(manifest, path);
        bool changed = false;
        const std::string id = daemon_client::ipc_client().install(path, changed);
        TARQ_LOG(tool_log, "package id: %1%", id);
        write_output("1\n" + id);
        return std::nullopt;
    }

    end_code package_check() {
        zarnjson::element manifest;
        daemon_client::read_package(manifest, next_value());
        // The id comes from the local manifest, so the daemon is asked by id and not by path. The
        // output then holds 1 or 0 on the first line and the id on the second.
        const std::string id = daemon_client::package_id(manifest);
        const bool installed = daemon_client::ipc_client().check(id);
        TARQ_LOG(tool_log, "package: %2% installed: %1%", installed, id);
        write_output(std::string(installed ? "1" : "0") + "\n" + id);
        return std::nullopt;
    }

    end_code package_verify() {
        zarnjson::element manifest;
        daemon_client::read_package(manifest, next_value());
        // Reached only when read_package did not throw, which is the whole verdict; the output
        // file gets nothing.
        TARQ_LOG(tool_log, "looks ok");
        return std::nullopt;
    }

    end_code instance_start() {
        // Separate statements fix the order in which the values are taken; as arguments of one
        // call, their order of evaluation would be unspecified.
        const std::string instance = next_value();
        const std::string package = next_value();
        const std::string command = next_value();
        const auto options = tarq::cgi_decode(next_value());
        int32_t exit_code = 0;
        const std::string record = daemon_client::ipc_client().start(instance, package, command,
                                                                     options, exit_code, nullptr);
        TARQ_LOG(tool_log, "agent start finished with exit code: %1% agnt file: %2%",
                 static_cast<int>(exit_code), record);
        // The agent's own exit code is only logged: the tool ends with ok once start returns.
        return daemon_exit::ok;
    }

    end_code daemon_info() {
        int64_t version = 0;
        std::string info, runtime;
        const std::string protocols = daemon_client::ipc_client().version(version, info, &runtime);
        TARQ_LOG(tool_log, "version: %1% info: %2% runtime: %3% proto: %4%",
                 static_cast<long long>(version), info, runtime, protocols);
        // The order is 1, version, runtime, info, protocols. It differs from the log line, where
        // info comes before runtime, and whoever parses the file depends on it.
        write_output("1\n" + std::to_string(version) + "\n" + runtime + "\n" + info + "\n" +
                     protocols);
        return std::nullopt;
    }

    end_code issues() {
        std::vector<std::string> found;
        // With the flag off no check runs, and the machine is reported as usable with an empty
        // list.
        const bool usable = check_issues_option.enabled() ? check_issues(found) : true;
        TARQ_LOG(tool_log, "issues: %1%", tarq::join(", ", found));
        // A usable machine can still have an issue listed: the first line is 1 and the next may
        // say wayland is not supported.
        write_output(std::string(usable ? "1" : "0") + "\n" + tarq::join("\n", found));
        return std::nullopt;
    }

    end_code instance_flags() {
        const std::string flags = tarq::cgi_encode(daemon_impl::get_instance_flags(), 0);
        TARQ_LOG(tool_log, "options: %1%", flags);
        write_output("1\n" + flags);
        return std::nullopt;
    }

    // The sign is looked for after trimming because sscanf skips leading spaces, so a space
    // followed by -1 is refused as well. Text that does not start with a number is refused too.
    end_code sleep() {
        const std::string& value = next_value();
        unsigned seconds = 0;
        // "%u" would take "-1" as four billion seconds.
        if (tarq::trim_view(value).starts_with('-') ||
            std::sscanf(value.c_str(), "%u", &seconds) != 1)
            throw daemon_impl::site_error("invalid timeout", site_invalid_timeout);
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        return std::nullopt;
    }

    // Held by reference: the vector given to the constructor must outlive this object.
    const std::vector<std::string>& args_;
    uint64_t index_ = 0;
    std::string output_;
    bool check_first_ = false;
    std::string domain_, user_;
};

} // namespace

void cmdline_inc(uint64_t& index, const std::vector<std::string>& args) {
    // Adding 1 to index, rather than taking 1 from size(), keeps empty args from wrapping around.
    // With one argument and index 0, 1 >= 1 throws and index stays as it was; with two arguments
    // it becomes 1.
    if (index + 1 >= args.size()) throw tarq::exception::error_in("cmdline_inc");
    ++index;
}

int32_t main(const std::vector<std::string>& args) {
    try {
        if (args.empty()) print_usage();
        return tool_run(args).scan();
    } catch (const tarq::exception& e) {
        TARQ_LOG(tool_log, "exception: %1%", std::string(e.what()));
        return daemon_exit::tool_failure;
    } catch (...) {
        TARQ_LOG(tool_log, "exception: NA");
        return daemon_exit::tool_other_failure;
    }
}

} // namespace daemon_tool
