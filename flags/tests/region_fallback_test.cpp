// Where the region's file comes from when memfd_create is missing: a seccomp
// filter in a child process makes the calls fail as an older kernel would.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "flags/metrics/manager_implementation.h"
#include "foundation/log/log.h"

namespace {

using tarq::metric::manager_implementation;

// The order matters: install_filter compares with >=, so each later value also refuses what the
// earlier ones do.
enum class refuse { nothing, memfd, memfd_and_tmpfile, every_file };

// memfd_create answers ENOSYS; O_TMPFILE opens EOPNOTSUPP; O_EXCL opens EACCES.
bool install_filter(refuse what) {
    // O_TMPFILE itself also contains O_DIRECTORY, so testing the whole constant with a bit test
    // would catch ordinary directory opens too. Only the distinguishing bit is used.
    constexpr uint32_t tmpfile_bit = 020000000; // __O_TMPFILE
    // Zero means no refusal: the matching return in the program then becomes a plain allow.
    const uint32_t tmpfile_errno = what >= refuse::memfd_and_tmpfile ? EOPNOTSUPP : 0;
    const uint32_t excl_errno = what >= refuse::every_file ? EACCES : 0;
    // The last two numbers of a jump say how many instructions to skip when the test holds or
    // fails, so inserting a line means recounting them. For memfd_create, 0 and 1 fall into the
    // ENOSYS return or step over it. For openat, args[2] holds the flags, and the temporary file
    // bit is tested before O_EXCL.
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_memfd_create, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, tmpfile_bit, 0, 1),
        BPF_STMT(BPF_RET | BPF_K,
                 tmpfile_errno ? SECCOMP_RET_ERRNO | tmpfile_errno : SECCOMP_RET_ALLOW),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_EXCL, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, excl_errno ? SECCOMP_RET_ERRNO | excl_errno : SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
    if (what == refuse::nothing) return true;
    // An unprivileged process may install a filter only after giving up new privileges. Neither
    // step can be undone, which is why this runs in a child.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0;
}

// Lines are gathered here and printed after the region line, because the last expected text spans
// both in that order.
std::string g_log;
int32_t keep_line(const char* text, std::size_t length) {
    g_log.append(text, length).append("\n");
    return 0;
}

// In the child: builds a manager and prints where its region lives.
[[noreturn]] void report_region(refuse what) {
    // The filter must be in place before the manager is built, or the region's file could be
    // opened unhindered. Exit code 2 fails the test, which expects 0.
    if (!install_filter(what)) std::_Exit(2);
    tarq::set_log_filter(keep_line);
    manager_implementation m;
    uint64_t handle = 0;
    uint32_t size = 0;
    std::string where = "none";
    if (m.share_handle(&handle, &size)) {
        // readlink adds no terminator; the zeroed array and the byte held back supply it.
        char target[PATH_MAX] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(handle);
        if (readlink(link.c_str(), target, sizeof target - 1) > 0) where = target;
    }
    // Death tests match against standard error, so the result goes there.
    std::fprintf(stderr, "region: %s\n%s", where.c_str(), g_log.c_str());
    std::_Exit(0);
}

TEST(metrics_region_file, memfd_first_then_the_two_fallbacks) {
    const struct {
        refuse what;
        const char* expected; // on standard error
    } cases[] = {
        {refuse::nothing, "region: /memfd:VASK_METRICS"},
        {refuse::memfd, "region: /dev/shm/#"},
        {refuse::memfd_and_tmpfile, "region: /dev/shm/vask-buffer-"},
        {refuse::every_file, "region: none\nshared: temp file error: 13"},
    };
    GTEST_FLAG_SET(death_test_style, "threadsafe"); // a fresh process for each filter
    // The expected text is searched for as a pattern, so the random or numbered end of a file name
    // need not be given. Error 13 is EACCES, the errno that the filter returns for O_EXCL opens.
    for (const auto& c : cases)
        EXPECT_EXIT(report_region(c.what), testing::ExitedWithCode(0), c.expected)
            << static_cast<int>(c.what);
}

} // namespace
