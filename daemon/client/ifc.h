// The daemon's five requests, shared by the client that sends them and the
// service that does the work.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace daemon_impl {
struct pipe_info;
}

namespace daemon_client {

class ifc {
  public:
    virtual bool check(const std::string& package_id) = 0;
    // The package id; changed tells whether this request wrote the package.
    virtual std::string install(const std::string& package_path, bool& changed) = 0;
    // The instance record's path, empty when the command is not kept running.
    // caller is given by the dispatcher only.
    virtual std::string start(const std::string& instance_id, const std::string& package_id,
                              const std::string& command_id,
                              const std::map<std::string, std::string>& options, int32_t& exit_code,
                              const daemon_impl::pipe_info* caller) = 0;
    virtual void delete_instance(const std::string& instance_id) = 0;
    // The protocol list.
    virtual std::string version(int64_t& version, std::string& info, std::string* runtime) = 0;

  protected:
    ~ifc() = default;
};

// The process-wide client over daemon_impl::os_ipc.
ifc& ipc_client();

// One exchange: the reply without its error text; a non-empty error text is
// raised as tarq::exception with exactly that text.
std::string transact(const std::string& request);

// Empty when the service behind target speaks this client's protocol,
// otherwise the reason.
std::string check_version(ifc& target, std::string* runtime);

} // namespace daemon_client
