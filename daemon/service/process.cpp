/*
 * Turns one instance of a package command into a record file and back, and keeps its creator's uid
 * and session in a second file beside it. record_bytes packs the fields and from_record unpacks
 * them; create builds on from_record, adding the runtime folder and filling placeholders into the
 * arguments. The packet works as a stack, so the two orders mirror each other and must change
 * together. Both kinds of file are written through put_atomically, and delete_record removes both.
 */
#include "daemon/service/process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "daemon/client/safe_id.h"
#include "daemon/install/installation.h"
#include "daemon/os/os_fs.h"
#include "foundation/base/clock.h"
#include "foundation/base/exception.h"
#include "foundation/fs/file_system.h"
#include "foundation/fs/path.h"
#include "foundation/io/netbuf.h"
#include "foundation/io/packet.h"
#include "foundation/log/log.h"
#include "foundation/text/text_replace.h"

namespace daemon_impl {

namespace {

constexpr const char* record_prefix = "/Zarn_agent_";
constexpr const char* record_suffix = ".dat";
constexpr const char* owner_suffix = ".owner";
constexpr const char* temporary_suffix = ".tmp";
constexpr mode_t record_mode = 0600;
constexpr mode_t folder_mode = 0700;
constexpr uint64_t owner_file_limit = 512;

// Writes beside the target and renames over it: the target is either the
// old or the whole new content. An existing link at the temporary name is
// removed, never followed.
void put_atomically(const std::string& path, const std::string& content) {
    // The temporary name is fixed for each target, so two writers of the same path must not
    // overlap.
    const std::string temporary = path + temporary_suffix;
    ::unlink(temporary.c_str());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          record_mode);
    if (fd < 0) throw tarq::exception::error_from_errno_path("open", "write_record", temporary);
    // The umask may narrow the mode given to open; fchmod sets exactly 0600.
    bool ok = ::fchmod(fd, record_mode) == 0;
    for (std::size_t done = 0; ok && done < content.size();) {
        // A short write is continued: if 60 of 100 bytes go out, done becomes 60 and the next call
        // asks for 40.
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    // The data is flushed before the rename, so that a crash does not leave the final name on
    // content that never reached the disk.
    ok = ok && ::fsync(fd) == 0;
    // Saved at once, because close and unlink may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
        const int fail = ok ? errno : err;
        ::unlink(temporary.c_str());
        throw tarq::exception::error_from_errno_path("write", "write_record", path, fail);
    }
}

} // namespace

process process::from_record(const std::string& path) {
    process p;
    p.record_path = path;
    if (path.empty()) return p;
    std::string packet = file_get(path, os_fs::no_limit).to_string();
    string_packet::pop_string(packet, p.instance_id);
    uint64_t count = 0;
    string_packet::pop_ulong(packet, count);
    for (uint64_t i = 0; i < count; ++i) {
        std::string key, value;
        // The value comes before the key because record_bytes pushes the key first and the last
        // push is popped first.
        string_packet::pop_string(packet, value);
        string_packet::pop_string(packet, key);
        p.options[key] = std::move(value);
    }
    string_packet::pop_string(packet, p.binary);
    string_packet::pop_ulong(packet, count);
    for (uint64_t i = 0; i < count; ++i) {
        std::string arg;
        string_packet::pop_string(packet, arg);
        p.args.push_back(std::move(arg));
    }
    // Set after the record's options are read, so these two win over entries of the same name in
    // the file.
    p.options["DAEMON_FILE"] = path;
    p.options["DAEMON_ID"] = p.instance_id;
    return p;
}

tarq::refc_obj<process> process::create(const std::string& path) {
    tarq::refc_obj<process> p(new process(from_record(path)));
    // from_record returns early on an empty path and leaves this option out; here a one-shot run
    // gets it too, as an empty value.
    p->options["DAEMON_FILE"] = path;
    p->options["DAEMON_RUNTIME"] = daemon_service::installation::get().runtime_folder();
    // Comes last so that the options set above can be used in arguments. The filled-in arguments
    // replace the originals in this object, and write_record would store them that way.
    substitute_placeholders(p->options, p->args);
    return p;
}

void process::write_record() const {
    put_atomically(record_path, record_bytes());
}

std::string process::record_bytes() const {
    std::string packet;
    // Pushed from last to first so that they are popped in order: for the arguments x, y the
    // pushes are y, x, 2 and from_record pops 2, x, y.
    for (auto it = args.rbegin(); it != args.rend(); ++it)
        string_packet::push_string(packet, *it);
    string_packet::push_uint32(packet, static_cast<uint32_t>(args.size()));
    string_packet::push_string(packet, binary);
    for (const auto& [key, value] : options) {
        string_packet::push_string(packet, key);
        string_packet::push_string(packet, value);
    }
    string_packet::push_uint32(packet, static_cast<uint32_t>(options.size()));
    string_packet::push_string(packet, instance_id);
    return packet;
}

bool process::file_check_ok() const {
    const auto it = options.find("file_check");
    if (it == options.end() || it->second.empty() || exists(it->second)) return true;
    const tarq::log_ctx ctx(instance_id.c_str());
    TARQ_LOG(ctx, "file check does not exists: %1%", it->second);
    return false;
}

std::string sessions_folder() {
    static const std::string folder = tarq::get_directory(tarq::get_exe_path()) + "/sessions";
    return folder;
}

// Folder "/srv/sessions" and id "42" give "/srv/sessions/Zarn_agent_42.dat", with the owner file
// at the same path + ".owner".
std::string record_path(const std::string& folder, const std::string& instance_id) {
    return folder + record_prefix + instance_id + record_suffix;
}

void ensure_sessions_folder(const std::string& folder) {
    if (::mkdir(folder.c_str(), folder_mode) != 0 && errno != EEXIST)
        throw tarq::exception::error_from_errno_path("mkdir", "create_directory", folder);
    struct stat st;
    // lstat does not follow links, so a symbolic link is refused here even when it points to a
    // folder.
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw tarq::exception::error_from_errno_path("stat", "create_directory", folder, ENOTDIR);
    if ((st.st_mode & 0777) != folder_mode && st.st_uid == ::geteuid())
        ::chmod(folder.c_str(), folder_mode);
}

// The uid, then the session on a line of its own.
void write_record_owner(const std::string& record, const record_owner& owner) {
    put_atomically(record + owner_suffix, std::to_string(owner.uid) + "\n" + owner.session);
}

std::optional<record_owner> read_record_owner(const std::string& record) {
    const std::string path = record + owner_suffix;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt; // a record older than owner files
        throw tarq::exception::error_from_errno_path("stat", "read_record_owner", path);
    }
    const auto unreadable = [&] { return tarq::exception("malformed owner file " + path); };
    if (!S_ISREG(st.st_mode)) throw unreadable();
    const std::string text = file_get(path, owner_file_limit).to_string();
    // With "1000", a newline and "c2", line_end is 4 and the session is "c2". Without a newline
    // find gives npos, min turns it into the text's size, and the session stays empty.
    const std::size_t line_end = std::min(text.find('\n'), text.size());
    record_owner owner;
    // from_chars accepts no sign or leading space for an unsigned type and reports overflow;
    // comparing end also refuses a tail, as in "1000x".
    const auto [end, ec] = std::from_chars(text.data(), text.data() + line_end, owner.uid);
    if (ec != std::errc() || end != text.data() + line_end || line_end == 0) throw unreadable();
    if (line_end < text.size()) owner.session = text.substr(line_end + 1);
    if (!owner.session.empty() && !daemon_client::is_safe_id(owner.session)) throw unreadable();
    return owner;
}

void delete_record(const std::string& record) {
    // The record goes first: an interruption then leaves only a stray owner file. The other order
    // could leave a record without one, which counts as root's.
    delete_file(record);
    ::unlink((record + owner_suffix).c_str());
}

// Options are applied in key order, so a value may itself bring in a later key but not an earlier
// one. With A = "%B%" and B = "x", "%A%" ends as "x"; with A = "x" and B = "%A%", "%B%" ends as
// "%A%".
void substitute_placeholders(const options_map& options, std::vector<std::string>& args) {
    for (std::string& arg : args)
        for (const auto& [key, value] : options)
            tarq::replace_all(arg, "%" + key + "%", value);
}

} // namespace daemon_impl
