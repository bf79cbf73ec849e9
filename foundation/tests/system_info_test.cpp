/*
 * Compares what the library reports about the machine with the output of system commands, and
 * checks the parsers behind it on fixed text. The comparisons need getconf, nproc and uname and a
 * glibc system; the parser tests depend on none of them. command() runs through popen_read, whose
 * handling of line ends is checked in the Environment test.
 */
#include <gtest/gtest.h>

#include <gnu/libc-version.h>

#include <string>

#include "foundation/process/os_description.h"
#include "foundation/process/system_info.h"
#include "foundation/text/strings.h"

namespace {

// Outside oracles: the system's own commands.
std::string command(const std::string& line) {
    return tarq::popen_read(line);
}

TEST(SystemInfo, MatchesTheSystemsCommands) {
    // nproc counts only the processors this process may use; getconf all online ones.
    EXPECT_EQ(tarq::get_cpu_count(), std::stoi(command("getconf _NPROCESSORS_ONLN")));
    EXPECT_GE(tarq::get_cpu_count(), std::stoi(command("nproc")));
    const std::string getconf = command("getconf GNU_LIBC_VERSION"); // "glibc 2.36"
    // "glibc 2.36" is cut after the space to "2.36". Without a space, npos + 1 wraps to 0 and the
    // whole text is parsed.
    const uint32_t glibc = tarq::parse_glibc_version(getconf.substr(getconf.find(' ') + 1));
    EXPECT_NE(glibc, 0u);
    EXPECT_EQ(tarq::get_glibc_version(), glibc);
    const std::string release = command("uname -r");
    EXPECT_EQ(tarq::run_uname("-r"), release);
    EXPECT_EQ(tarq::os_version(), tarq::os_version_text(release, glibc, true));
}

TEST(SystemInfo, GlibcVersionText) {
    // The layout is major << 16 | minor << 8 | patch, so 2.35 is 131072 + 8960 = 140032. A missing
    // or non-numeric minor gives 0, but a trailing dot is accepted.
    struct {
        const char* text;
        uint32_t value;
    } rows[] = {
        {"2.35", 2 << 16 | 35 << 8},
        {"2.35.1", 2 << 16 | 35 << 8 | 1},
        {"2", 0},
        {"x", 0},
        {"", 0},
        {"2.x", 0},
        {"2.36.", 2 << 16 | 36 << 8},
    };
    for (const auto& r : rows)
        EXPECT_EQ(tarq::parse_glibc_version(r.text), r.value) << r.text;
    EXPECT_EQ(tarq::parse_glibc_version("2.35"), 140032u);
}

TEST(SystemInfo, OsVersionText) {
    // Release a.b.c-d is packed as a << 32 | b << 24 | c << 16 | d, so this is 0x50f00005b; the
    // "-generic" suffix adds nothing.
    const uint64_t kernel = uint64_t{5} << 32 | uint64_t{15} << 24 | 0 << 16 | 91;
    const uint32_t glibc = 2 << 16 | 35 << 8;
    auto hex = [](uint64_t v) {
        char b[32];
        std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
        return std::string(b);
    };
    EXPECT_EQ(tarq::os_version_text("5.15.0-91-generic", glibc, false), hex(kernel));
    // The kernel number has 40 bits and the glibc number 24, so together they just fill a
    // uint64_t.
    EXPECT_EQ(tarq::os_version_text("5.15.0-91-generic", glibc, true), hex(kernel << 24 | glibc));
    // With glibc unknown (0) the kernel number is not shifted, the same text as without the flag.
    EXPECT_EQ(tarq::os_version_text("5.15.0-91-generic", 0, true), hex(kernel));
    EXPECT_EQ(tarq::os_version_text("", glibc, false), "0x0");
    // Fields wrap at their widths: 8 bits for the first three, 16 for the fourth.
    EXPECT_EQ(tarq::os_version_text("300.1.2.70000.9", 0, false),
              hex(uint64_t{44} << 32 | uint64_t{1} << 24 | 2 << 16 | (70000 & 0xFFFF)));
}

TEST(SystemInfo, Environment) {
    ::setenv("TARQ_TEST_VALUE", "v=1", 1);
    EXPECT_EQ(tarq::get_env("TARQ_TEST_VALUE"), "v=1");
    ::unsetenv("TARQ_TEST_VALUE");
    EXPECT_EQ(tarq::get_env("TARQ_TEST_VALUE"), "");
    // Just one line end is removed from the output: the last LF goes and the CRLF before it stays.
    EXPECT_EQ(tarq::popen_read("printf 'a\\r\\n\\n'"), "a\r\n");
    EXPECT_EQ(tarq::popen_read("printf 'x\\r\\n'"), "x");
    // A non-zero exit status is not reported; the caller sees only the empty output.
    EXPECT_EQ(tarq::popen_read("exit 3"), "");
}

TEST(OsDescription, LsbOutputParser) {
    // The text after the first colon is trimmed and returned, so later colons survive. Without a
    // colon the whole output is trimmed.
    struct {
        std::string output, distro;
    } rows[] = {
        {"Description:\tDebian GNU/Linux 12 (bookworm)\n", "Debian GNU/Linux 12 (bookworm)"},
        {"  Ubuntu 22.04 \r\n", "Ubuntu 22.04"},
        {"a:b:c", "b:c"},
        {"\n", ""},
        {"", ""},
    };
    for (const auto& r : rows)
        EXPECT_EQ(tarq::distro_from_lsb_output(r.output), r.distro) << r.output;
}

TEST(OsDescription, AgainstUname) {
    std::string distro;
    // If get_distro throws, distro stays empty and the description is expected to be the core text
    // alone.
    try {
        distro = tarq::get_distro();
    } catch (...) {
    }
    const std::string o = command("uname -o");
    std::string core = command("uname -s") + " " + command("uname -r") + ", " +
                       command("uname -v") + ", GNU libc " + gnu_get_libc_release() + " " +
                       gnu_get_libc_version();
    if (!o.empty()) core = o + " (" + core + ")";
    EXPECT_EQ(tarq::os_description(false), distro.empty() ? core : distro + ": " + core);
    if (!distro.empty()) {
        EXPECT_EQ(tarq::os_description(true), distro);
    }
}

} // namespace
