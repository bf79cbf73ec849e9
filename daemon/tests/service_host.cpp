// The root service as a test runs it, until the launcher's "--service" mode
// exists: service_host <install folder> <sessions folder> <socket name>.
// Log lines go to standard error.
#include <cstdio>
#include <string>

#include "daemon/install/installation.h"
#include "daemon/service/service.h"
#include "foundation/abi/runtime.h"
#include "foundation/log/log.h"

int main(int argc, char** argv) {
    if (!tarq::startup(nullptr) || argc < 4) return 2;
    tarq::set_log_stderr_echo(true);
    auto& installation = daemon_service::installation::get();
    installation.set_install_folder(argv[1]);
    installation.set_runtime_folder(std::string(argv[1]) + "/run");
    daemon_impl::service_settings settings;
    settings.sessions_folder = argv[2];
    settings.socket_name = argv[3];
    const int code = daemon_service::main_service(settings);
    tarq::log_flush();
    return code;
}
