/*
 * Reads command lines, user ids and environments of processes from /proc. Paths for a given pid
 * are built by proc_path, which refuses anything but digits, and the NUL-separated files share one
 * splitter.
 */
#include "daemon/callers/proc_readers.h"

#include <fcntl.h>
#include <unistd.h>

#include "foundation/base/exception.h"
#include "foundation/fs/stdio_file.h"
#include "foundation/fs/unique_fd.h"
#include "foundation/log/log.h"
#include "foundation/text/strings.h"

namespace daemon_impl {

namespace {

const tarq::log_ctx daemon_log("daemon");
constexpr std::size_t cmdline_block = 4096;
constexpr std::string_view uid_line = "Uid:\t";
constexpr std::size_t uid_fields = 5;

// NUL-terminated pieces; a last piece without its NUL still counts.
std::vector<std::string> split_nul(std::string text) {
    // With the missing NUL added, "a\0b" gives "a" and "b". Empty pieces in between are kept, so
    // an empty argument does not shift the ones after it.
    if (!text.empty() && text.back() != '\0') text.push_back('\0');
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
        pieces.emplace_back(text, start, end - start);
    return pieces;
}

bool is_decimal(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

} // namespace

// Digits only means that a "/" or ".." in the pid cannot lead to another path; "self" and the
// empty string are refused too.
std::string proc_path(const std::string& pid, const char* name) {
    if (!is_decimal(pid)) throw tarq::exception::error_in("proc_path");
    return "/proc/" + pid + "/" + name;
}

std::vector<std::string> read_proc_cmdline() {
    tarq::unique_fd fd(::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC));
    if (!fd) {
        TARQ_LOG(daemon_log, "can not open /proc/self/cmdline");
        return {};
    }
    // The whole file: an argument list longer than a page is not cut.
    std::string text;
    char block[cmdline_block];
    ssize_t n;
    while ((n = tarq::read_some(fd.get(), block, sizeof block)) > 0)
        text.append(block, static_cast<std::size_t>(n));
    if (text.empty()) {
        TARQ_LOG(daemon_log, "can not read /proc/self/cmdline");
        return {};
    }
    std::vector<std::string> args = split_nul(std::move(text));
    // Drops the program name, so callers find the first real argument at index 0. The text is not
    // empty here, so there is at least one piece to erase.
    args.erase(args.begin());
    return args;
}

bool is_root() {
    // Both ids must be 0: a set-user-id start by an ordinary user has effective id 0 but keeps its
    // own real id.
    return ::geteuid() == 0 && ::getuid() == 0;
}

std::string uid_of_pid(const std::string& pid) {
    std::string status;
    tarq::read_file(status, proc_path(pid, "status"));
    for (const std::string& line : tarq::split_lines(status)) {
        if (!tarq::starts_with(line, uid_line)) continue;
        const auto fields = tarq::split_keep_empty(line, '\t');
        // The line reads "Uid:", then the real, effective, saved and file system ids, five fields
        // in all. Field 1 is the real one; any other count gives an empty string.
        return fields.size() == uid_fields ? std::string(fields[1]) : std::string();
    }
    return {};
}

std::map<std::string, std::string> read_process_environment(const std::string& pid) {
    std::string text;
    tarq::read_file(text, proc_path(pid, "environ"));
    std::map<std::string, std::string> environment;
    for (const std::string& entry : split_nul(std::move(text))) {
        // Split at the first '=' only, as values may hold more: "A=b=c" gives A the value "b=c".
        // If a name occurs twice, the later entry wins.
        const std::size_t equals = entry.find('=');
        if (equals == std::string::npos) continue;
        environment[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    return environment;
}

} // namespace daemon_impl
