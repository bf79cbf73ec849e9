// A separate process for the daemon tests, usually started as another user:
//   client <socket name> <command> [argument]  one request; prints "ok <result>" or "error <text>"
//   serve <socket name>                        a version-only service; prints "ready <pid>"
//   cmdline ...                                prints the length of each argument it sees
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <string>

#include "daemon/callers/proc_readers.h"
#include "daemon/client/ifc.h"
#include "daemon/os/os_ipc.h"
#include "daemon/service/ipc_2_ifc.h"
#include "foundation/abi/runtime.h"
#include "foundation/base/exception.h"
#include "foundation/ipc/ipc.h"

namespace {

// Upper limit for the serve mode, so a probe that nobody stops still ends by itself.
constexpr int serve_seconds = 30;

// Only the returned string reaches the caller; the changed flag and the exit code are dropped.
// Failures leave as exceptions, which main turns into the "error" line.
std::string run_client(const std::string& command, const std::string& argument) {
    daemon_client::ifc& client = daemon_client::ipc_client();
    if (command == "install") {
        bool changed = false;
        return client.install(argument, changed);
    }
    if (command == "start") {
        int32_t exit_code = 0;
        return client.start("inst", "pkg", "cmd", {{"session", argument}}, exit_code, nullptr);
    }
    if (command == "delete") {
        client.delete_instance(argument);
        return "deleted";
    }
    if (command == "check") return client.check(argument) ? "true" : "false";
    // A command that matches none of the above ends up here too, so a misspelt one prints the
    // version answer instead of failing.
    int64_t version = 0;
    std::string info;
    return client.version(version, info, nullptr);
}

class version_only final : public daemon_client::ifc {
  public:
    bool check(const std::string&) override { return true; }
    std::string install(const std::string&, bool&) override { return {}; }
    std::string start(const std::string&, const std::string&, const std::string&,
                      const std::map<std::string, std::string>&, int32_t&,
                      const daemon_impl::pipe_info*) override {
        return {};
    }
    void delete_instance(const std::string&) override {}
    std::string version(int64_t& version, std::string& info, std::string* runtime) override {
        version = 1;
        info = "probe";
        // The pointer is optional, and run_client itself passes null for it.
        if (runtime) runtime->clear();
        return "1,2,3";
    }
};

class probe_service final : public tarq::ipc {
  public:
    // start() runs in the constructor's body, when target_ already exists, and close() in the
    // destructor's body, before target_ is destroyed, so requests have a target for as long as the
    // service is open.
    explicit probe_service(const std::string& name) : ipc(name, true, false) { start(); }
    ~probe_service() override { close(); }
    std::string handle_connection(int fd, const tarq::ipc_peer&,
                                  const std::string& request) override {
        // The request is const, while ipc_2_ifc is given a string of its own to work on.
        std::string copy = request;
        return daemon_impl::ipc_2_ifc(fd, copy, &target_);
    }
    std::string handle_request(const std::string&) override { return {}; }

  private:
    version_only target_;
};

} // namespace

int main(int argc, char** argv) {
    // Status 2 stands for a failed startup or wrong usage. A request that fails still exits with
    // 0, so callers have to read "ok" or "error" in the output.
    if (!tarq::startup(nullptr) || argc < 2) return 2;
    const std::string mode = argv[1];
    // Handled before the argument count is checked again, since this mode needs nothing after its
    // name and must accept whatever follows.
    if (mode == "cmdline") {
        for (const std::string& arg : daemon_impl::read_proc_cmdline())
            std::cout << arg.size() << "\n";
        return 0;
    }
    if (argc < 3) return 2;
    if (mode == "serve") {
        probe_service service(argv[2]);
        // Printed after the service has started, and flushed by endl, so a reader waiting on a
        // pipe sees it while the probe sleeps.
        std::cout << "ready " << ::getpid() << std::endl;
        ::sleep(serve_seconds);
        return 0;
    }
    if (mode != "client" || argc < 4) return 2;
    daemon_impl::socket_ipc ipc(argv[2]);
    // Must come before run_client, so that the client's requests go to the socket named on the
    // command line. The object lives in main and outlasts the request.
    daemon_impl::os_ipc::set_instance(&ipc);
    try {
        // A missing argument becomes an empty string, which suits commands such as version that
        // take none.
        const std::string result = run_client(argv[3], argc > 4 ? argv[4] : "");
        std::cout << "ok " << result << std::endl;
    } catch (const tarq::exception& e) {
        std::cout << "error " << e.what() << std::endl;
    }
    return 0;
}
