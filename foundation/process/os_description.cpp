/*
 * Builds the texts that name the system, from the output of uname and lsb_release, the release
 * files under /etc and the C library. The distribution lookup asks lsb_release first and falls
 * back to the files, and the long description joins that name with several uname calls. The
 * hexadecimal form goes another way: it packs the digits of the kernel release and the glibc
 * version into one number. Only the place of uname and the presence of lsb_release are remembered,
 * so a repeated call starts the programs again.
 */
#include "foundation/process/os_description.h"

#include <gnu/libc-version.h>

#include <cstdio>
#include <vector>

#include "foundation/base/exception.h"
#include "foundation/base/feature_defaults.h"
#include "foundation/fs/file_system.h"
#include "foundation/fs/stdio_file.h"
#include "foundation/log/log.h"
#include "foundation/process/child_process.h"
#include "foundation/process/system_info.h"
#include "foundation/text/strings.h"

namespace tarq {

namespace {

constexpr int read_timeout_s = 10;
constexpr const char* lsb_release_path = "/usr/bin/lsb_release";
constexpr const char* release_file_names[] = {"os", "redhat", "SuSE", "mandrake"};

// A root process runs these by absolute path, looked up once: never through
// a PATH that its caller may have chosen.
const std::string& uname_path() {
    static const std::string path = [] {
        for (const char* candidate : {"/usr/bin/uname", "/bin/uname"})
            if (file_exists(candidate)) return std::string(candidate);
        return std::string();
    }();
    return path;
}

bool have_lsb_release() {
    static const bool present = file_exists(lsb_release_path);
    return present;
}

bool first_line(const std::string& path, std::string& line) {
    stdio_file f(path, stdio_file::mode_read, false);
    return f.read_line(line);
}

} // namespace

std::string run_uname(const std::string& option) {
    if (uname_path().empty()) return {};
    std::string out = run_capture(uname_path(), {option}, read_timeout_s);
    strip_newlines(out);
    return out;
}

std::string distro_from_lsb_output(std::string output) {
    strip_newlines(output);
    // Drops the label before the first colon: "Description: X 12" becomes " X 12" and, once
    // trimmed, "X 12". Text without a colon is kept whole.
    if (const auto colon = output.find(':'); colon != std::string::npos) output.erase(0, colon + 1);
    trim(output);
    return output;
}

std::string get_distro() {
    // A failure here and an empty name end alike: control falls through to the release files.
    if (have_lsb_release()) try {
            std::string name =
                distro_from_lsb_output(run_capture(lsb_release_path, {"-d"}, read_timeout_s));
            if (!name.empty()) return name;
        } catch (...) {
            tarq::log_dropped("os_description",
                              "lsb_release is optional; the release files are read next");
        }
    std::string line;
    for (const char* name : release_file_names)
        if (first_line(std::string("/etc/") + name + "-release", line)) return line;
    // This file holds a bare version, so the name is put in front.
    if (first_line("/etc/debian_version", line)) return "Debian " + line;
    throw exception::error_in("get_distro");
}

std::string os_description(bool distro_only) {
    std::string distro;
    try {
        distro = get_distro();
    } catch (...) {
        tarq::log_dropped("os_description", "the description goes without the distribution");
    }
    // When no distribution was found, even a distro_only caller gets the longer kernel text below
    // instead of an empty string.
    if (distro_only && !distro.empty()) return distro;
    const std::string o = run_uname("-o");
    std::string core = run_uname("-s") + " " + run_uname("-r") + ", " + run_uname("-v") +
                       ", GNU libc " + gnu_get_libc_release() + " " + gnu_get_libc_version();
    if (!o.empty()) core = o + " (" + core + ")";
    if (!distro.empty()) core = distro + ": " + core;
    return core;
}

std::string os_version_text(std::string_view release, uint32_t glibc_version, bool with_glibc) {
    std::string digits(release);
    // Turning each non-digit into a space leaves runs of digits for split: "6.1.0-18-amd64" yields
    // 6, 1, 0 and 18, and the later 64 is ignored. Fields without a piece stay zero.
    for (char& c : digits)
        if (c < '0' || c > '9') c = ' ';
    uint64_t numbers[4] = {0, 0, 0, 0};
    const std::vector<std::string> pieces = split(digits, ' ');
    for (std::size_t i = 0; i < pieces.size() && i < 4; ++i) {
        // Truncated to the field's width, as an 8-bit or 16-bit conversion does.
        uint64_t v = 0;
        for (char c : pieces[i])
            v = v * 10 + static_cast<uint64_t>(c - '0');
        numbers[i] = v & (i < 3 ? 0xFF : 0xFFFF);
    }
    // The first three numbers take 8 bits each and the fourth 16, so 6, 1, 0, 18 give 0x601000012.
    uint64_t value = numbers[0] << 32 | numbers[1] << 24 | numbers[2] << 16 | numbers[3];
    // The value has at most 40 bits, so moving it up by 24 still fits 64. The glibc number must
    // stay below 1 << 24, which the masks in parse_glibc_version ensure; 2.36 (0x022400) turns the
    // example into 0x601000012022400.
    if (with_glibc && glibc_version != 0) value = value << 24 | glibc_version;
    // Room for "0x", the 16 digits of a full 64-bit value and the terminator.
    char text[2 + 16 + 1];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

std::string os_version() {
    try {
        return os_version_text(run_uname("-r"), get_glibc_version(), glibc_in_os_version_enabled());
    } catch (...) {
        return {};
    }
}

} // namespace tarq
