// Texts that describe the operating system, for crash reports and logs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarq {

// The output of uname with one option, line ends removed; empty when the
// system has no uname program.
std::string run_uname(const std::string& option);
// The distribution's name; throws "get_distro" when no source names one.
std::string get_distro();
// "<distro>: <os> (<kernel> <release>, <version>, GNU libc <release> <version>)".
std::string os_description(bool distro_only);
// The kernel release (and glibc version) as one hexadecimal number; empty on failure.
std::string os_version();

// The pure steps of the above.
std::string distro_from_lsb_output(std::string output);
std::string os_version_text(std::string_view release, uint32_t glibc_version, bool with_glibc);

} // namespace tarq
