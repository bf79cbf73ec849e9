#include "daemon/entry/daemon_entry.h"

#include <unistd.h>

#include "daemon/callers/proc_readers.h"
#include "daemon/entry/process_modes.h"
#include "daemon/install/installation.h"
#include "daemon/tool/tool_main.h"
#include "flags/startup.h"
#include "foundation/abi/runtime.h"
#include "foundation/fs/file_system.h"
#include "foundation/fs/path.h"
#include "foundation/ipc/socket_create.h"
#include "foundation/log/log.h"

namespace daemon_entry {

namespace {

const tarq::log_ctx daemon_log("daemon");
constexpr uint64_t log_size_cap = 524288;
constexpr const char* first_log_name = "vask_daemon.out";

// Every way out of a mode writes what it logged.
struct flush_on_exit {
    ~flush_on_exit() {
        try {
            tarq::log_flush();
        } catch (...) {
            // Not logged: the log's own flush failed, so nothing is left to tell.
        }
    }
};

} // namespace

void daemon_process_init(const std::string& log_file) {
    tarq::chdir_to_exe_dir();
    // The stored flag values must be known before the runtime's first flag test.
    flag::prepare_flags(nullptr);
    if (tarq::startup(nullptr)) flag::start_flags_and_metrics(nullptr);
    tarq::init_fd_registry();
    tarq::enable_core_dumps();
    tarq::set_log_file(log_file);
    tarq::set_log_size_cap(log_size_cap);
}

int32_t run(const char* release_date) {
    flush_on_exit flush;
    daemon_process_init(tarq::get_directory(tarq::get_exe_path()) + "/" + first_log_name);
    TARQ_LOG(daemon_log, "--- starting pid: %1% rdate: %2% ---", static_cast<int>(::getpid()),
             std::string(release_date));

    const std::vector<std::string> args = daemon_impl::read_proc_cmdline();
    const std::string mode = args.empty() ? std::string() : args.front();
    if (mode == "--service") return process_modes::instance().main_service();

    // The starting line stays in the first file. Every user gets a file of their own; the log
    // writer opens it only when it is a regular file of the writer, never through a link.
    std::string description;
    const std::string name = daemon_service::installation::get().name_and_description(description);
    tarq::log_flush();
    tarq::set_log_file("/tmp/" + name + "_" + std::to_string(::getuid()) + ".out");
    if (mode == "--service-agent") return process_modes::instance().agent_main(args);

    tarq::set_log_stderr_echo(true);
    tarq::set_log_stderr_timestamps(false);
    const int32_t result = daemon_tool::main(args);
    TARQ_LOG(daemon_log, "done %1%", static_cast<int>(result));
    return result;
}

} // namespace daemon_entry
