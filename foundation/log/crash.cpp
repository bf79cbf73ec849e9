/*
 * Prepares ahead of time what a fatal-signal report needs, then writes that report from the signal
 * handler. crash_prepare maps one crash_context, fills in its id, file path and header text, and
 * publishes the install function in the host slots; crash_install then hooks the signals. On a
 * signal the handler puts the previous actions back and either aborts for a full core or appends
 * header, time, signal and backtrace to the file, runs the post-crash hook and exits with status
 * 1. The shared state is g_ctx, which has to be set before crash_context_init may run.
 */
#include "foundation/log/crash.h"

#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unwind.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <string>

#include "foundation/abi/host_slots_internal.h"
#include "foundation/fs/file_system.h"
#include "foundation/fs/path.h"
#include "foundation/log/log.h"
#include "foundation/process/os_description.h"
#include "foundation/process/system_info.h"
#include "foundation/task/scheduler_pool.h"
#include "foundation/task/task.h"

namespace tarq {

namespace {

constexpr std::size_t page = 4096;
constexpr std::size_t alt_stack_size = 0x40000;
constexpr std::size_t max_crash_file = 0x40000;
constexpr int max_frames = 256;
constexpr std::size_t piece_size = 1024;

struct crash_context {
    char id[64];
    char path[1024];
    char exe_name[128];
    char header[4096];
    char gap[24];
    char alt_stack[alt_stack_size];
};
// 64 + 1024 + 128 + 4096 + 24 + 262144 bytes: the members are all char arrays, so there is no
// padding and the sum is exact.
static_assert(sizeof(crash_context) == 267480);
constexpr std::size_t mapping_size = page + sizeof(crash_context) + page;
static_assert(mapping_size == 275672);

constexpr int handled_signals[] = {SIGILL,  SIGTRAP, SIGABRT, SIGFPE,  SIGBUS,
                                   SIGSEGV, SIGQUIT, SIGSYS,  SIGXCPU, SIGXFSZ};

struct saved_action {
    struct sigaction previous;
    int sig;
};

crash_context* g_ctx = nullptr;
bool g_full_core = false;
bool g_installed = false;
// One slot for each of the ten entries of handled_signals; a longer signal list needs a larger
// array here.
saved_action g_saved[10];
int g_saved_count = 0;

// ---- allocation-free formatting for the handler ---------------------------

struct piece {
    // Not null-terminated: len alone says how much is valid. Appends stop at 1023 bytes, so long
    // text is cut rather than written past the end.
    char buf[piece_size];
    std::size_t len = 0;

    piece& str(const char* s) {
        while (s && *s && len < piece_size - 1)
            buf[len++] = *s++;
        return *this;
    }
    piece& dec(long v) {
        char tmp[24];
        int n = 0;
        // Negating in unsigned arithmetic keeps the most negative long from overflowing.
        unsigned long u =
            v < 0 ? 0ul - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
        // Digits come out lowest first and are copied backwards: -42 is stored as "24-" and
        // appended as "-42". The do loop makes zero give one digit.
        do {
            tmp[n++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u);
        if (v < 0) tmp[n++] = '-';
        while (n && len < piece_size - 1)
            buf[len++] = tmp[--n];
        return *this;
    }
    // As printf's "%p": "0x" and lower-case hex, "(nil)" for null.
    piece& ptr(uintptr_t v) {
        if (!v) return str("(nil)");
        char tmp[20];
        int n = 0;
        while (v) {
            tmp[n++] = "0123456789abcdef"[v & 15];
            v >>= 4;
        }
        str("0x");
        while (n && len < piece_size - 1)
            buf[len++] = tmp[--n];
        return *this;
    }
    void write_to(int fd) const {
        std::size_t done = 0;
        while (done < len) {
            ssize_t n = ::write(fd, buf + done, len - done);
            // An error or a zero return ends the loop, so a descriptor that takes no more bytes
            // cannot hang the handler.
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }
};

// Civil date from days since 1970-01-01 (proleptic Gregorian).
void civil_from_days(long z, long& y, unsigned& m, unsigned& d) {
    // Moves day 0 to 0000-03-01, the start of a 400-year era of 146097 days. Years counted from
    // March have the leap day at their end, which keeps the month arithmetic regular. Day 0
    // becomes 719468: era 4, day 135080 of the era, year 369 of the era, day 306 of that year,
    // month index 10, hence January 1.
    z += 719468;
    // Division truncates toward zero, so negative values are shifted first to get the floor.
    const long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the year that began the March before: in the example 1969
    // becomes 1970.
    if (m <= 2) ++y;
}

void two_digits(piece& p, unsigned v) {
    if (v < 10) p.str("0");
    p.dec(v);
}

// ---- backtrace --------------------------------------------------------------

struct unwind_state {
    void** addrs;
    int count;
    bool skipped;
};

_Unwind_Reason_Code unwind_step(_Unwind_Context* uc, void* arg) {
    auto* st = static_cast<unwind_state*>(arg);
    // The first frame reported is that of the function which called _Unwind_Backtrace, so it is
    // left out.
    if (!st->skipped) {
        st->skipped = true;
        return _URC_NO_REASON;
    }
    const uintptr_t ip = _Unwind_GetIP(uc);
    // A code other than _URC_NO_REASON stops the walk; the count check keeps it inside the
    // caller's array of max_frames entries.
    if (ip == 0 || st->count >= max_frames) return _URC_END_OF_STACK;
    st->addrs[st->count++] = reinterpret_cast<void*>(ip);
    return _URC_NO_REASON;
}

struct module_query {
    uintptr_t address;
    const char* name;
    uintptr_t offset;
    bool first;
    bool found;
};

// Callback for dl_iterate_phdr, run once per loaded module until it returns nonzero. It looks for
// the PT_LOAD segment that contains the address. The main program is reported first and usually
// with an empty name, so the prepared exe_name stands in for it.
int find_module(dl_phdr_info* info, size_t, void* arg) {
    auto* q = static_cast<module_query*>(arg);
    const bool first = q->first;
    q->first = false;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        if (q->address < start || q->address >= start + ph.p_memsz) continue;
        const char* name = info->dlpi_name ? info->dlpi_name : "";
        if (first) {
            name = g_ctx->exe_name;
        } else if (const char* slash = std::strrchr(name, '/')) {
            name = slash + 1;
        }
        q->name = name;
        // Relative to the module's load base, not to the segment, so it stays the same wherever
        // the module is loaded: base 0x7f1000000000 and address 0x7f1000001234 give 0x1234.
        q->offset = q->address - info->dlpi_addr;
        q->found = true;
        return 1;
    }
    return 0;
}

// Opens the crash file only when it is a regular file of our own.
int open_crash_file() {
    // O_APPEND puts a further report behind the earlier ones. The checks below use fstat on the
    // open descriptor, so they examine the very file that will be written.
    int fd = ::open(g_ctx->path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        ::close(fd);
        return -1;
    }
    // The size is checked before the report is written, so a file may end up longer than the limit
    // by one report and is emptied at the next.
    if (static_cast<uint64_t>(st.st_size) > max_crash_file && ftruncate(fd, 0) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Cuts src to size - 1 bytes and always terminates it; size must be at least 1.
void copy_text(char* dst, std::size_t size, const std::string& src) {
    const std::size_t n = src.size() < size ? src.size() : size - 1;
    std::memcpy(dst, src.data(), n);
    dst[n] = 0;
}

bool exists(const char* path) {
    struct stat st;
    return path && *path && ::stat(path, &st) == 0;
}

// Runs once, while the id is still empty, so later header rebuilds keep the same id and file. Four
// numbers of at most ten digits and three dashes make 43 characters, which fit the 64 of c.id.
void make_id_and_path(crash_context& c) {
    const unsigned seed = static_cast<unsigned>(std::time(nullptr) + std::clock());
    std::srand(seed);
    const unsigned a = static_cast<unsigned>(std::rand()), b = static_cast<unsigned>(std::rand());
    std::srand(static_cast<unsigned>(static_cast<unsigned long>(getpid()) + pthread_self() + seed));
    const unsigned cc = static_cast<unsigned>(std::rand()), d = static_cast<unsigned>(std::rand());
    const std::string id = std::to_string(a) + "-" + std::to_string(b) + "-" + std::to_string(cc) +
                           "-" + std::to_string(d);
    copy_text(c.id, sizeof c.id, id);

    std::string dir;
    const char* tmpdir = std::getenv("TMPDIR");
    if (exists(tmpdir))
        dir = std::string(tmpdir) + "/";
    else if (exists("/tmp"))
        dir = "/tmp/";
    std::string path = dir.empty() ? std::string() : dir + "crasherror-" + id + ".txt";
    // Without a temporary folder, or with a path that would not fit c.path, the report goes to a
    // fixed name in the working directory.
    if (path.empty() || path.size() > 1023) path = "crasherror.txt";
    copy_text(c.path, sizeof c.path, path);
}

} // namespace

namespace {
std::mutex g_header_lock;
}

// with_system: include the lines that run uname and lsb_release.
void crash_context_init(const char* agent, bool with_system) {
    // The preparing thread, the background task and crash_install may each rebuild the header, so
    // builds take turns. g_ctx must be set already.
    std::lock_guard<std::mutex> g(g_header_lock);
    crash_context& c = *g_ctx;
    if (!c.id[0]) make_id_and_path(c);

    std::string agent_text = agent && *agent ? agent : client_user_agent();
    if (agent_text.empty()) agent_text = "-";

    std::string exe;
    try {
        exe = get_exe_path();
    } catch (...) {
        tarq::log_dropped("crash", "the crash header goes without the program path");
    }
    const std::string name = get_file_name(exe);
    // A name that does not fit is not stored, and crash_write_report writes nothing while exe_name
    // is empty.
    if (name.size() < sizeof c.exe_name) copy_text(c.exe_name, sizeof c.exe_name, name);

    std::string header = "fn:" + exe + "\n";
    if (with_system) try {
            const std::string v = os_version();
            if (!v.empty()) header += "gwi:" + v + "\n";
        } catch (...) {
            tarq::log_dropped("crash", "the crash header goes without the system version");
        }
    header += "ex:\nea:\n";
    header += "agent:" + agent_text + "\n";
    if (with_system) try {
            header += "gw:" + os_description(false) + "\n";
        } catch (...) {
            tarq::log_dropped("crash", "the crash header goes without the system description");
        }
    header += std::string("id:") + c.id + "\n";
    char ts[64];
    // This is the time the header was built; the time of the crash follows later in the report as
    // "t:".
    if (utc_stamp(ts, sizeof ts, "ts:", "\n")) header += ts;
    // A header that is too long is dropped whole, and the one built before stays in place.
    if (header.size() < sizeof c.header) copy_text(c.header, sizeof c.header, header);
}

bool utc_stamp(char* buf, std::size_t size, const char* prefix, const char* suffix) {
    timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
    const long secs = static_cast<long>(now.tv_sec);
    long days = secs / 86400, rem = secs % 86400;
    // Moves times before 1970 to the previous day: -1 second gives day -1 and 86399 seconds, that
    // is 1969-12-31T23:59:59Z.
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    long year;
    unsigned month, day;
    civil_from_days(days, year, month, day);
    piece p;
    p.str(prefix).dec(year).str("-");
    two_digits(p, month);
    p.str("-");
    two_digits(p, day);
    p.str("T");
    two_digits(p, static_cast<unsigned>(rem / 3600));
    p.str(":");
    two_digits(p, static_cast<unsigned>(rem / 60 % 60));
    p.str(":");
    two_digits(p, static_cast<unsigned>(rem % 60));
    p.str("Z").str(suffix);
    // The terminating null needs room too, so text exactly as long as the buffer is refused.
    if (p.len >= size) return false;
    std::memcpy(buf, p.buf, p.len);
    buf[p.len] = 0;
    return true;
}

void crash_prepare(bool defer_system_lines) {
    if (g_ctx) return;
    // Set before the early returns below, so it applies even when the host installs its own crash
    // handler or the mapping fails.
    std::set_terminate(crash_on_terminate);
    if (host::slots.install_crash_handler) return; // the host handles crashes itself
    // A host-given abort hook stays; otherwise a forced crash becomes SIGABRT.
    if (!host::slots.abort_hook) host::slots.abort_hook = std::abort;

    void* m =
        mmap(nullptr, mapping_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return;
    // A new anonymous mapping reads as zeros already; clearing it again
    // would make all of it resident, the signal stack included.
    auto* base = static_cast<char*>(m);
    mprotect(base, page, PROT_NONE);
    mprotect(base + mapping_size - page, page, PROT_NONE);
    // From here on crash_install and the report code find a context; it points past the first
    // page, which has just been made inaccessible.
    g_ctx = reinterpret_cast<crash_context*>(base + page);

    // The OS lines run programs: in a host process they are built off the
    // host's thread, on the background executor.
    crash_context_init(nullptr, !defer_system_lines);
    // The header just built lacks the system lines but is usable at once; the task replaces it
    // with the full one. If posting throws, the full header is built on this thread after all.
    if (defer_system_lines) try {
            tarq::post_task(tarq::log_ctx("crash"), tarq::scheduler_pool(),
                            [] { crash_context_init(nullptr, true); });
        } catch (...) {
            crash_context_init(nullptr, true);
        }
    host::slots.install_crash_handler = [] { crash_install(); };
    // Read here so that the handler only has to test a flag.
    g_full_core = get_env("VASK_DEBUG_CRASH") == "full";

    // The first backtrace() loads the unwinder; do it here, not in the handler.
    void* warm[4];
    backtrace(warm, 4);
}

bool crash_install() {
    if (!g_ctx) return false;
    if (g_installed) return true;
    g_installed = true;
    // Runs on the calling thread with the system lines, and waits if the background task is
    // building the header at that moment.
    crash_context_init(nullptr, true);

    int flags = SA_SIGINFO;
    stack_t current;
    // Our stack is used only if this thread has none or a smaller one, and is not running on it
    // right now. An alternate stack belongs to a single thread; on a thread without one SA_ONSTACK
    // has no effect.
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_ONSTACK) &&
        ((current.ss_flags & SS_DISABLE) || current.ss_size < alt_stack_size)) {
        stack_t ours{};
        ours.ss_sp = g_ctx->alt_stack;
        ours.ss_size = alt_stack_size;
        if (sigaltstack(&ours, nullptr) == 0) flags |= SA_ONSTACK;
    } else {
        flags |= SA_ONSTACK;
    }

    for (int sig : handled_signals) {
        struct sigaction sa {};
        sa.sa_sigaction = crash_signal_handler;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = flags;
        // The old action is written into the next free slot, and the count grows only on success,
        // so a refused signal leaves no gap.
        if (sigaction(sig, &sa, &g_saved[g_saved_count].previous) == 0)
            g_saved[g_saved_count++].sig = sig;
    }
    return true;
}

void enable_core_dumps_fallback() {
    prctl(PR_SET_DUMPABLE, 1);
    rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_CORE, &unlimited);
}

void crash_signal_handler(int sig, siginfo_t* info, void*) {
    // The old actions come back first, so a second fault while reporting goes to them instead of
    // re-entering this handler, and the abort below does not land here again.
    for (int i = 0; i < g_saved_count; ++i)
        sigaction(g_saved[i].sig, &g_saved[i].previous, nullptr);
    g_saved_count = 0;
    if (g_full_core) {
        enable_core_dumps_fallback();
        std::abort();
    }
    crash_write_report(sig, info ? info->si_code : 0);
    crash_post_hook();
    // Ends without atexit handlers or static destructors, which could touch state broken by the
    // crash.
    _Exit(1);
}

void crash_write_report(int sig, int code) {
    if (!g_ctx || !g_ctx->exe_name[0]) return;
    void* addrs[max_frames];
    int count = backtrace(addrs, max_frames);
    // Fallback for when backtrace() yields nothing: walk the stack through the unwinder directly.
    if (count <= 0) {
        unwind_state st{addrs, 0, false};
        _Unwind_Backtrace(unwind_step, &st);
        count = st.count;
    }
    const int fd = open_crash_file();
    if (fd < 0) return;

    for (std::size_t done = 0, n = std::strlen(g_ctx->header); done < n;) {
        const ssize_t w = ::write(fd, g_ctx->header + done, n - done);
        if (w <= 0) break;
        done += static_cast<std::size_t>(w);
    }
    char t[64];
    if (utc_stamp(t, sizeof t, "t:", "\n")) piece().str(t).write_to(fd);
    piece().str("sig:").dec(sig).str("\nco:").dec(code).str("\n").write_to(fd);

    // Entry 0 of backtrace() lies in this function itself, so it is skipped.
    for (int i = 1; i < count; ++i) {
        const auto address = reinterpret_cast<uintptr_t>(addrs[i]);
        piece line;
        line.str("bt:").ptr(address);
        // A fresh query per address, because find_module clears first as it goes. A hit prints
        // like "bt:0x7f1000001234 (libx.so 0x1234)"; an address in no module prints alone.
        module_query q{address, nullptr, 0, true, false};
        dl_iterate_phdr(find_module, &q);
        if (q.found) line.str(" (").str(q.name).str(" ").ptr(q.offset).str(")");
        line.str("\n").write_to(fd);
    }
    ::close(fd);
}

void crash_post_hook() {
    void (**cell)() = host::slots.post_crash_hook;
    // Cleared before the call, so the hook is not run again if control gets back here.
    host::slots.post_crash_hook = nullptr;
    if (cell && *cell) (*cell)();
}

// An uncaught exception ends in SIGSEGV, which an installed handler reports.
__attribute__((no_sanitize("undefined"))) void crash_on_terminate() {
    // volatile keeps the compiler from dropping the store to this low, normally unmapped address.
    // The exit below covers the case where the store returns.
    volatile uintptr_t address = 12;
    *reinterpret_cast<volatile int*>(address) = 2147483647;
    std::_Exit(1);
}

const char* crash_file_path() {
    return g_ctx ? g_ctx->path : "";
}
const char* crash_id() {
    return g_ctx ? g_ctx->id : "";
}

} // namespace tarq
