/*
 * Lets a running daemon find out whether the program file on disk speaks another proxy version.
 * The check runs that program with two arguments, which make the new process print its version,
 * and compares the output with the constant built in here. The identity of the last program asked
 * is shared under a mutex, so an unchanged file is not run again.
 */
#include "daemon/agents/proxy_version.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "daemon/agents/proxy_messages.h"
#include "daemon/callers/proc_readers.h"
#include "daemon/flags.h"
#include "daemon/install/installation.h"
#include "daemon/proc/process_runner.h"
#include "foundation/log/log.h"

namespace daemon_impl {

namespace {

const tarq::log_ctx check_log("check");
constexpr int check_limit_s = 5;
constexpr int version_printed_status = 1;

using file_identity = std::tuple<dev_t, ino_t, off_t, int64_t, int64_t>;

std::mutex check_mutex;
std::optional<file_identity> checked_program; // under check_mutex

std::optional<file_identity> identity_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return file_identity{st.st_dev, st.st_ino, st.st_size, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

// Gathers the output, which may come in several chunks. The status starts at -1, so a run that
// never reports its end does not pass for an answer, which needs status 1.
class pp final : public simple_proc {
  public:
    void started(int64_t) override {}
    void cout(const std::string& chunk) override { output += chunk; }
    void stopped(int s) override { status = s; }

    std::string output;
    int status = -1;
};

} // namespace

bool print_proxy_version() {
    const std::vector<std::string> args = read_proc_cmdline();
    if (args.size() < 2 || args[0] != "--service-agent" || args[1] != "--proxy-version")
        return false;
    std::printf("%s\n", ("version=" + std::to_string(proxy_version)).c_str());
    std::fflush(stdout);
    return true;
}

void check_proxy_version() {
    std::vector<std::string> line = daemon_service::installation::get().command_line(
        {"--service-agent", "--proxy-version"}, true);
    const std::string program = line.front();
    line.erase(line.begin());

    // Held while the program runs: callers that arrive meanwhile wait, then find its identity
    // stored and return.
    std::lock_guard<std::mutex> g(check_mutex);
    // Taken before the run. If the file is replaced during it, the stored identity no longer fits
    // and the next call asks again.
    const std::optional<file_identity> identity = identity_of(program);
    if (!identity || identity == checked_program) return;
    pp answer;
    (void)run_process_sync(answer, program, line,
                           flags::limit_agent_check.enabled() ? check_limit_s : 0);
    checked_program = identity;

    const std::string own = "version=" + std::to_string(proxy_version);
    // Only a clear answer with a different version goes further. A wrong exit status or output
    // without "version=" proves nothing, and this process lives on; that outcome is kept for the
    // file as well.
    if (answer.status != version_printed_status ||
        answer.output.find("version=") == std::string::npos ||
        answer.output.find(own) != std::string::npos)
        return;
    TARQ_LOG(check_log, "daemon changed on disk, version: %1% got: %2%", proxy_version,
             answer.output);
    // SIGKILL leaves no chance for exit handlers, so the log line is written out first.
    tarq::log_flush();
    ::kill(::getpid(), SIGKILL);
}

void forget_proxy_version_check() {
    std::lock_guard<std::mutex> g(check_mutex);
    checked_program.reset();
}

} // namespace daemon_impl
