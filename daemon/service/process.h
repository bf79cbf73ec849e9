// One instance of a package command, and its record file in the sessions
// folder: while "Zarn_agent_" + id + ".dat" lies there, the service keeps the
// command running. The record is one packet with no header; the uid of the
// instance's creator and, for a creator other than root, the session checked
// for it, which the record has no slot for, lie beside it in the same name +
// ".owner".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "foundation/base/refcount.h"

namespace daemon_impl {

using options_map = std::map<std::string, std::string>;

// Belongs to the service's executor thread; no lock.
class process : public tarq::refc_obj_class {
  public:
    bool stopped = false; // the record has gone: never started again
    bool running = false;
    uint64_t last_start = 0; // relative_time in ms; 0: never started
    std::string record_path; // empty for a one-shot run
    std::string instance_id;
    std::string binary;
    options_map options;
    std::vector<std::string> args;

    // An empty path gives an empty instance. A malformed record fails with
    // "error parsing packet".
    static process from_record(const std::string& path);
    // From the record, with the service's own options and the placeholders applied.
    static tarq::refc_obj<process> create(const std::string& path);

    // Mode 0600, written to a temporary name and renamed, so that a scan
    // never reads half a record.
    void write_record() const;
    // The record's packet: what write_record writes.
    std::string record_bytes() const;
    // False (and logged) when "file_check" names a path that does not exist.
    bool file_check_ok() const;
};

// The running executable's folder + "/sessions"; computed once.
std::string sessions_folder();
std::string record_path(const std::string& folder, const std::string& instance_id);
// Creates the folder 0700 when missing and takes group and other access away
// from an existing one: records name what root runs.
void ensure_sessions_folder(const std::string& folder);

// Who created an instance. A creator other than root has its command run only
// as itself: in the session it was checked for, or in the console while that
// is one of its own.
struct record_owner {
    uid_t uid = 0;
    std::string session; // empty for root, whose instances follow the console
};
void write_record_owner(const std::string& record, const record_owner& owner);
// None when the record has no owner file: a record written before owner
// files, which only root could write, is root's. An owner file that is there
// but cannot be read or parsed throws: such a record belongs to nobody known.
std::optional<record_owner> read_record_owner(const std::string& record);
// The record and its owner file; a missing owner file is no failure.
void delete_record(const std::string& record);

// Every "%" + key + "%" in every argument becomes the option's value.
void substitute_placeholders(const options_map& options, std::vector<std::string>& args);

} // namespace daemon_impl
