// The five requests of the root service. Each runs on the service's thread.
#include <unistd.h>

#include <cinttypes>
#include <cstdio>

#include "daemon/callers/pipe_info.h"
#include "daemon/client/safe_id.h"
#include "daemon/flags.h"
#include "daemon/install/installation.h"
#include "daemon/os/os_fs.h"
#include "daemon/os/os_sys.h"
#include "daemon/package/installed_package.h"
#include "daemon/package/package_installer.h"
#include "daemon/package/verify.h"
#include "daemon/service/service.h"
#include "daemon/service/supervision.h"
#include "daemon/site_error.h"
#include "foundation/base/clock.h"
#include "foundation/fs/file_system.h"
#include "foundation/json/zarnjson.h"
#include "foundation/log/log.h"
#include "foundation/task/sequence_checker.h"
#include "foundation/task/task.h"

namespace daemon_impl {

namespace {

// Answers requests to check, install, start, delete and ask for the version, and reads the command
// specs that a start needs. A start turns package and command into a binary with preset options,
// merges the caller's options under the filter rules, and then branches on "continuous". With
// "true" it writes an owner file and a record, returns the record path and leaves running to
// supervision; with another value it runs the command at once and reports an exit code. Requests
// and supervision share the instance table, keyed by record path, so the five request methods
// check that they are on the service's executor.
const tarq::log_ctx service_log("daemon_service");
using flags::filter_options;
using flags::version_3;

// These numbers go into site_error beside the message and tell apart failures with the same text:
// "unsafe id" carries 369 from check and 567 from delete_instance.
constexpr int site_check_unsafe = 369;
constexpr int site_install_path = 380;
constexpr int site_unsafe_instance = 409;
constexpr int site_no_internal = 419;
constexpr int site_internal_invalid = 429;
constexpr int site_package_invalid = 434;
constexpr int site_command_missing = 439;
constexpr int site_spec_invalid = 443;
constexpr int site_daemon_prefix = 461;
constexpr int site_predefined = 464;
constexpr int site_not_allowed = 477;
constexpr int site_file_check_arg = 486;
constexpr int site_no_continuous = 491;
constexpr int site_not_runnable = 497;
constexpr int site_exists = 509;
constexpr int site_file_check = 513;
constexpr int site_delete_unsafe = 567;
constexpr int site_delete_missing = 572;

// With this package id the command comes from a text held by the installation object, and the
// binary is this program's own executable.
constexpr const char* internal_package_id = "internal";
// Root may pass this as "session" in a one-shot start to get the session of its own connection.
constexpr const char* caller_session = "%DAEMON_PIPE_SESSION%";
constexpr const char* session_option = "session";
constexpr const char* not_allowed = "Command is not allowed.";
// What a one-shot start answers while its command still runs.
constexpr int32_t still_running_code = 0x04640000;
// Caps the wait a caller may ask for with "wait_for_exit", so a request for 5000 waits at most
// 2000.
constexpr int64_t max_exit_wait_ms = 2000;
constexpr int64_t protocol_version = 1;
// "pkg_version" of a command whose options the service filters.
constexpr char filtered_package_version = '2';

// A missing key and an empty value both give the empty string, so code that must tell them apart
// uses find instead.
std::string value_of(const options_map& options, const std::string& key) {
    const auto it = options.find(key);
    return it == options.end() ? std::string() : it->second;
}

// The command of the package into p; the binary becomes a full path.
void read_package_command(const std::string& package_id, const std::string& command_id, process& p,
                          allowed_options& allowed) {
    auto& installation = daemon_service::installation::get();
    if (package_id == internal_package_id) {
        // Null means that this installation has no internal commands.
        const char* text = installation.internal_package();
        if (!text) throw site_error("package cmd_id not implemented", site_no_internal);
        zarnjson::element package;
        package.parse(text);
        // The result points into package, so it is used only while package lives;
        // read_command_spec copies the strings out.
        const zarnjson::element* spec = package.find(command_id);
        if (!spec || !read_command_spec(*spec, p.options, p.binary, p.args, allowed))
            throw site_error("package cmd_id is invalid", site_internal_invalid);
        // The path in the spec is replaced here, yet read_command_spec still insists on a
        // non-empty "binary", so an internal spec has to name one.
        p.binary = tarq::get_exe_path();
        return;
    }
    if (!installation.is_package_installed(package_id))
        throw site_error("package id is invalid", site_package_invalid);
    const zarnjson::element spec = get_command_spec(package_id, command_id);
    // An element that is no object, or has no members, is reported as an unknown command before
    // the content of the spec is judged.
    const auto* members = spec.object_members();
    if (!members || members->empty())
        throw site_error("package id or cmd is invalid", site_command_missing);
    if (!read_command_spec(spec, p.options, p.binary, p.args, allowed))
        throw site_error("package spec is invalid", site_spec_invalid);
    // The spec gives the binary relative to the package's folder: "bin/agent" becomes that folder
    // followed by "/bin/agent".
    p.binary = installation.packages_folder(package_id) + "/" + p.binary;
}

// Adds the caller's options to those the package has already put into p. The first bad key throws
// and may leave p half merged, so p must be dropped then, as start does with its local one.
// Filtering needs both the flag and an "options_allow" entry in the spec.
void merge_request_options(const options_map& request, const allowed_options& allowed, process& p) {
    const bool filtering = allowed.present && filter_options.enabled();
    for (const auto& [key, value] : request) {
        // This rfind looks only at position 0, which makes it a prefix test. The prefix is kept
        // for values the service sets itself, such as DAEMON_PIPE_PID.
        if (key.rfind("DAEMON", 0) == 0)
            throw site_error("parameter is invalid - DAEMON prefix is not allowed",
                             site_daemon_prefix);
        // Options set by the package cannot be overridden, not even with the same value. This also
        // covers "pkg_version", which start sets before the merge when filtering applies.
        if (p.options.count(key))
            throw site_error("parameter is invalid - predefined parameter used: " + key,
                             site_predefined);
        // "file_check" passes without being listed; start examines its value after the merge.
        if (filtering && !allowed.names.count(key) && key != "file_check")
            throw site_error("parameter not allowed: " + key, site_not_allowed);
        p.options[key] = value;
    }
}

// Whether the record at p's path is the one this start would write, by the
// same creator; an owner file that cannot be read is nobody's.
bool same_start(const process& p, const record_owner& creator) {
    try {
        const auto owner = read_record_owner(p.record_path);
        // The owner is compared first, so the record is read only for a matching creator. A record
        // without an owner file never matches. The comparison is byte for byte, so p must already
        // hold the options it would be written with.
        return owner && owner->uid == creator.uid && owner->session == creator.session &&
               file_get(p.record_path, os_fs::no_limit).to_string() == p.record_bytes();
    } catch (const tarq::exception& e) {
        TARQ_LOG(service_log, "record not comparable: %1%", e.what());
        return false;
    }
}

// A recorded start; the command itself is left to the scan.
std::string start_recorded(service& s, process& p, const std::string& instance_id,
                           const pipe_info& caller) {
    p.instance_id = instance_id;
    p.record_path = record_path(s.folder(), instance_id);
    // The session is left out of the record because supervision chooses one from the owner file at
    // every start. It must go before the comparison in same_start, which looks at the bytes to be
    // written.
    p.options.erase(session_option);
    // Root gets an empty session, since its recorded commands are not bound to one.
    const record_owner creator{caller.uid, caller.uid == root_uid ? "" : caller.start_session};
    if (exists(p.record_path)) {
        // A client whose earlier start timed out asks again: the same record
        // of the same creator is that start, not a second instance.
        if (!same_start(p, creator)) throw site_error("agent already exists", site_exists);
        return p.record_path;
    }
    // Tested after the duplicate check, so a repeated request is answered without it, and before
    // the first write, so a failure leaves no files behind.
    if (!p.file_check_ok()) throw site_error("file check does not exist", site_file_check);
    ensure_sessions_folder(s.folder());
    // The owner first: a record is never seen without the uid that may delete
    // it and the session its command may run in.
    write_record_owner(p.record_path, creator);
    p.write_record();

    // The key is the record path, as in the scan, so a later scan finds this process and does not
    // create a second one.
    tarq::refc_obj<process>& slot = s.instances[p.record_path];
    if (!slot) {
        slot = process::create(p.record_path);
        // Here the caller already runs the command itself. Marking the slot as running keeps the
        // scan from starting another copy, and the watch brings in the usual restart when the
        // caller's run ends.
        if (p.options.count("wait_for_start") && caller.connection != 0) {
            // This changes p after its record was written, so the pid reaches neither the file nor
            // the slot, which was created from the path.
            p.options["DAEMON_PIPE_PID"] = std::to_string(caller.pid);
            slot->running = true;
            // The value 0 would mean an unknown start and cost the full restart delay. With 1 and
            // a clock at 500000, 499999 ms count as elapsed, more than either delay, so the
            // restart follows at once.
            slot->last_start = 1; // the caller's own run counts as started long ago
            watch_instance_run(s, slot, os_sys::instance().running(caller, p.options));
        }
    }
    // Called after the slot is in the table, because it acts on the table's size; the first
    // instance ends the idle countdown.
    notify_instances(s);
    return p.record_path;
}

// Runs the command without a record, so supervision never restarts it. The result is 0 when no
// wait was asked for, the exit code when the run ends in time, and still_running_code otherwise.
int32_t start_one_shot(process& p, const std::string& instance_id, const pipe_info& caller) {
    p.options["DAEMON_PIPE_PID"] = std::to_string(caller.pid);
    // For a caller other than root, whatever "session" it sent is overwritten with its checked
    // one. Root's value is kept as sent unless it is the placeholder.
    if (caller.uid != root_uid)
        p.options[session_option] = caller.start_session;
    else if (value_of(p.options, session_option) == caller_session)
        p.options[session_option] = caller.session;
    // Has to follow the lines above, so that it sees the final pid and session.
    substitute_placeholders(p.options, p.args);
    tarq::fut<int> result = os_sys::instance().run(instance_id, p.options, p.binary, p.args);
    long long wait_ms = 0;
    // A missing or non-numeric value means no wait: the 0 returned then says only that the command
    // was launched. Text after leading digits is ignored, so "12abc" counts as 12.
    if (std::sscanf(value_of(p.options, "wait_for_exit").c_str(), "%lld", &wait_ms) != 1) return 0;
    // A negative value becomes 1, 500 stays 500 and 5000 becomes 2000.
    const int64_t t = wait_ms < 0 ? 1 : std::min<int64_t>(wait_ms, max_exit_wait_ms);
    int32_t exit_code = still_running_code;
    TARQ_LOG(service_log, "waiting for exit: %1%", t);
    // Whatever the wait throws is turned into still_running_code, so the wait itself cannot make
    // the request fail.
    try {
        exit_code = result.wait(t, true);
    } catch (...) {
        TARQ_LOG(service_log, "timeout ...");
        exit_code = still_running_code;
    }
    char hex[16];
    // The cast makes negative codes print as eight hex digits, -1 as ffffffff, which fits the
    // buffer with its terminator.
    std::snprintf(hex, sizeof hex, "%x", static_cast<uint32_t>(exit_code));
    TARQ_LOG(service_log, "returning: 0x%1%", std::string(hex));
    return exit_code;
}

} // namespace

// An unsafe id is an error, while a well-formed id that is not installed simply gives false.
bool service::check(const std::string& package_id) {
    TARQ_CHECK_ON(executor());
    if (!daemon_client::is_safe_id(package_id)) throw site_error("unsafe id", site_check_unsafe);
    return daemon_service::installation::get().is_package_installed(package_id);
}

// Returns the id of the package in the file, whether or not it had to be written; changed tells
// the two cases apart.
std::string service::install(const std::string& package_path, bool& changed) {
    TARQ_CHECK_ON(executor());
    if (package_path.empty() || !exists(package_path) || !is_file(package_path)) {
        // In this mode a bad path is answered with the signature error instead of the path error.
        if (production_key_only::active()) throw tarq::exception(signature_invalid);
        throw site_error("package path is invalid", site_install_path);
    }
    tarq::refc_obj<package_installer> installer = make_package_installer(package_path);
    // Asked before write, since afterwards a new installation would look like an old one.
    changed = !installer->is_installed();
    if (changed) installer->write();
    return installer->id();
}

// Returns the record path for a recorded start, with exit_code 0, and an empty string for a
// one-shot start, whose result is in exit_code. All checks on ids, options and the binary come
// before either branch, so a refused request starts nothing and writes no record.
std::string service::start(const std::string& instance_id, const std::string& package_id,
                           const std::string& command_id, const options_map& options,
                           int32_t& exit_code, const pipe_info* caller) {
    TARQ_CHECK_ON(executor());
    if (!daemon_client::is_safe_id(instance_id) || !daemon_client::is_safe_id(package_id) ||
        !daemon_client::is_safe_id(command_id)) {
        TARQ_LOG(service_log, "unsafe id");
        throw site_error("unsafe instance id", site_unsafe_instance);
    }
    // Without a caller the request counts as the service's own, under its effective uid. No
    // session is filled in, so such a start passes the check below only when the service runs as
    // root.
    pipe_info own;
    own.uid = ::geteuid();
    const pipe_info& who = caller ? *caller : own;
    // A caller other than root runs its command only as itself; the
    // dispatcher checked the session for it.
    if (who.uid != root_uid && who.start_session.empty()) throw tarq::exception(not_allowed);
    process p = process::from_record("");
    allowed_options allowed;
    read_package_command(package_id, command_id, p, allowed);
    // Set before the merge, so that a request cannot supply "pkg_version" itself; a value from the
    // package is overwritten.
    if (filter_options.enabled()) {
        if (allowed.present)
            p.options.insert_or_assign("pkg_version", std::string(1, filtered_package_version));
        else
            TARQ_LOG(service_log, "warning using package without allowed options");
    }
    merge_request_options(options, allowed, p);
    // Read after the merge, so it covers a value from the package as well as one from the request.
    // Percent signs mark placeholders and are refused here.
    const std::string file_check = value_of(p.options, "file_check");
    if (!file_check.empty() && file_check.find('%') != std::string::npos)
        throw site_error("invalid file_check argument", site_file_check_arg);
    // Absence is an error, but any value other than exactly "true", such as "false" or "TRUE",
    // selects a one-shot start.
    const auto continuous = p.options.find("continuous");
    if (continuous == p.options.end())
        throw site_error("missing continuous arg", site_no_continuous);
    const bool recorded = continuous->second == "true";
    TARQ_LOG(service_log, "checking executable: %1%", p.binary);
    if (!is_runnable(p.binary)) throw site_error("executable does not exists", site_not_runnable);
    daemon_service::installation::get().prepare_runtime_path();
    exit_code = 0;
    if (recorded) return start_recorded(*this, p, instance_id, who);
    exit_code = start_one_shot(p, instance_id, who);
    return "";
}

// Works on the record only and leaves the instance table alone. The next scan, or a restart that
// comes first, notices the missing file and marks the process as stopped.
void service::delete_instance(const std::string& instance_id) {
    TARQ_CHECK_ON(executor());
    if (!daemon_client::is_safe_id(instance_id)) throw site_error("unsafe id", site_delete_unsafe);
    TARQ_LOG(service_log, "got delete: %1%", instance_id);
    const std::string path = record_path(folder(), instance_id);
    if (!exists(path) || !is_file(path))
        throw site_error("instance does not exist", site_delete_missing);
    delete_record(path);
}

// The number is fixed at 1, while the returned list names the versions on offer and includes 3
// only when its flag is on. The caller may pass null for runtime.
std::string service::version(int64_t& version, std::string& info, std::string* runtime) {
    TARQ_CHECK_ON(executor());
    version = protocol_version;
    info = std::string("Compiled date ") + __DATE__;
    if (runtime) *runtime = daemon_service::installation::get().runtime_folder();
    return version_3.enabled() ? "1,2,3" : "1,2";
}

// An unsafe id, a missing owner file and an unreadable one all give nullopt. It reads only the
// owner file, not the instance table, and unlike the requests it does not check the executor.
std::optional<uid_t> service::creator_of(const std::string& instance_id) const {
    if (!daemon_client::is_safe_id(instance_id)) return std::nullopt;
    try {
        const auto owner = read_record_owner(record_path(settings_.sessions_folder, instance_id));
        return owner ? std::optional<uid_t>(owner->uid) : std::nullopt;
    } catch (const tarq::exception& e) {
        // Nobody known created it, so only root may delete it.
        TARQ_LOG(service_log, "creator unknown: %1%", e.what());
        return std::nullopt;
    }
}

// Returns false only when "binary" is missing, empty or not a string. Other members of the wrong
// type are passed over, and the outputs keep what they held.
bool read_command_spec(const zarnjson::element& spec, options_map& options, std::string& binary,
                       std::vector<std::string>& args, allowed_options& allowed) {
    const zarnjson::element* b = spec.find("binary");
    std::string text;
    if (!b || !b->get_string(text) || text.empty()) return false;
    binary = text;
    // A non-empty list replaces the earlier arguments as a whole. Items that are not strings are
    // skipped: ["-v", 5] gives just "-v".
    if (const zarnjson::element* a = spec.find("args");
        a && a->array_items() && !a->array_items()->empty()) {
        args.clear();
        for (const zarnjson::element& item : *a->array_items())
            if (std::string s; item.get_string(s)) args.push_back(s);
    }
    if (const zarnjson::element* o = spec.find("options");
        o && o->object_members() && !o->object_members()->empty()) {
        options.clear();
        for (const auto& [key, value] : *o->object_members())
            if (std::string s; value.get_string(s)) options[key] = s;
    }
    // The mere presence of the member turns filtering on. An empty list therefore allows no
    // request option except "file_check", and "continuous" must then come from the package.
    if (const zarnjson::element* allow = spec.find("options_allow")) {
        allowed.present = true;
        if (const auto* items = allow->array_items())
            for (const zarnjson::element& item : *items)
                if (std::string s; item.get_string(s)) allowed.names.insert(s);
    }
    return true;
}

} // namespace daemon_impl
