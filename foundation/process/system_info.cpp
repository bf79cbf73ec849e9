/*
 * Answers small questions about the machine and its system from sysconf, the environment, the C
 * library, a shell command and gethostname. The functions keep no state between calls. The glibc
 * version is parsed by two helpers that take a matching prefix off a shared view, or return false
 * and leave the view as it was.
 */
#include "foundation/process/system_info.h"

#include <gnu/libc-version.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "foundation/base/exception.h"
#include "foundation/text/strings.h"

namespace tarq {

namespace {

constexpr std::size_t popen_piece = 127;
constexpr std::size_t hostname_buffer = 64;

// One "%u" field: decimal digits, wrapping like the C library's conversion.
bool take_number(std::string_view& text, uint32_t& out) {
    std::size_t n = 0;
    uint32_t value = 0;
    while (n < text.size() && text[n] >= '0' && text[n] <= '9')
        value = value * 10 + static_cast<uint32_t>(text[n++] - '0');
    if (n == 0) return false;
    text.remove_prefix(n);
    out = value;
    return true;
}

bool take_dot(std::string_view& text) {
    if (text.empty() || text[0] != '.') return false;
    text.remove_prefix(1);
    return true;
}

} // namespace

int get_cpu_count() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 on failure; the fallback of 1 keeps the result usable as a multiplier, as
    // process_time_record::diff uses it.
    return n > 0 ? static_cast<int>(n) : 1;
}

std::string get_env(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value ? value : "";
}

uint32_t parse_glibc_version(std::string_view text) {
    uint32_t major = 0, minor = 0, patch = 0;
    if (!take_number(text, major) || !take_dot(text) || !take_number(text, minor)) return 0;
    // The patch number is optional: "2.36" leaves it at 0, whereas "2" alone has already returned
    // 0 above.
    if (take_dot(text)) take_number(text, patch);
    // Each part is cut to 8 bits so that it cannot spill into its neighbour: 2.36.1 becomes
    // 0x022401.
    return (major & 0xFF) << 16 | (minor & 0xFF) << 8 | (patch & 0xFF);
}

uint32_t get_glibc_version() {
    return parse_glibc_version(gnu_get_libc_version());
}

std::string popen_read(const std::string& command) {
    // "e": the stream stays out of programs started meanwhile by other threads.
    std::FILE* pipe = ::popen(command.c_str(), "re");
    if (!pipe) return {};
    std::string out;
    char piece[popen_piece];
    // Appending by count keeps zero bytes in the output. End of stream and a read error both end
    // the loop, with what has arrived so far kept.
    for (std::size_t got; (got = std::fread(piece, 1, sizeof piece, pipe)) > 0;)
        out.append(piece, got);
    ::pclose(pipe);
    strip_line_end(out);
    return out;
}

void get_hostname(std::string& host, std::string& domain) {
    char name[hostname_buffer];
    if (::gethostname(name, sizeof name) != 0) throw exception::error_in("get_hostname");
    // A name cut to the buffer's size may come back without a terminator.
    name[sizeof name - 1] = '\0';
    const std::string_view full(name);
    const auto dot = full.find('.');
    // "node.lan.test" gives "node" and "lan.test". Without a dot, substr runs to the end and the
    // whole name is the host.
    host = std::string(full.substr(0, dot));
    domain = dot == std::string_view::npos ? std::string() : std::string(full.substr(dot + 1));
}

std::string client_user_agent() {
    return "Pelmora-Client/4.4.2332.46 (Linux; x64)";
}

} // namespace tarq
