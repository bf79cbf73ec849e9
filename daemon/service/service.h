// The root service: answers the daemon's five requests and keeps recorded
// instances running. It is its own manual executor, drained by the process's
// main thread; every request, scan, start, exit continuation and state
// switch runs there, so none of the state below has a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "daemon/client/ifc.h"
#include "daemon/service/ipc_2_ifc.h"
#include "daemon/service/process.h"
#include "foundation/base/refcount.h"
#include "foundation/task/manual_executor.h"

namespace zarnjson {
class element;
}

namespace tarq {
class ipc;
class fs_notifier_ex;
} // namespace tarq

namespace daemon_impl {

class os_sys_v2;
class os_sys_agents;

// What the session side gives the service: the process layer that runs
// commands in user sessions, and the agents behind it.
class session_layer {
  public:
    virtual os_sys_v2& v2() = 0;
    virtual os_sys_agents& agents() = 0;
    // The activation file and the agent acceptor.
    virtual void start_agents() = 0;
    virtual void watch_seat() = 0;

  protected:
    ~session_layer() = default;
};

struct service_settings {
    // Served as socket_folder(own user) + name + ".ipc"; empty: the installation's name.
    std::string socket_name;
    // Empty: sessions_folder().
    std::string sessions_folder;
    // Null: commands go to the built-in process layer, which runs nothing.
    session_layer* layer = nullptr;
    int64_t first_scan_delay_ms = 15000;
    // Runs the scan that a burst of changes of the sessions folder asks for,
    // 500 ms after the burst's first change; null: the service's own timer.
    // Tests hold the scan with it to see the whole burst answered by one.
    std::function<void(int64_t delay_ms, std::function<void()> scan)> change_timer;
    // How long the request server waits for the service to answer.
    int64_t request_wait_ms = 20000;
};

class service final : public daemon_client::ifc,
                      public tarq::manual_executor,
                      public instance_owners {
  public:
    static constexpr int32_t state_start = 1;
    static constexpr int32_t state_serve = 2;
    static constexpr int32_t state_resume = 4;
    static constexpr int32_t state_stop_agents = 6;
    static constexpr int32_t state_end = 7;

    explicit service(service_settings settings);
    ~service() override;

    bool check(const std::string& package_id) override;
    std::string install(const std::string& package_path, bool& changed) override;
    std::string start(const std::string& instance_id, const std::string& package_id,
                      const std::string& command_id, const options_map& options, int32_t& exit_code,
                      const pipe_info* caller) override;
    void delete_instance(const std::string& instance_id) override;
    std::string version(int64_t& version, std::string& info, std::string* runtime) override;
    std::optional<uid_t> creator_of(const std::string& instance_id) const override;

    // States only grow: a lower one fails with "update".
    void switch_to(int32_t state);
    // One pass over the queue; false once stopped.
    bool run_once();

    int32_t state() const { return state_; }
    const std::string& folder() const { return settings_.sessions_folder; }
    int64_t request_wait_ms() const { return settings_.request_wait_ms; }
    const std::function<void(int64_t, std::function<void()>)>& change_timer() const {
        return settings_.change_timer;
    }
    tarq::executor_pair executor() { return pair(); }

    // Supervision (supervision.cpp).
    int64_t last_notified_count = -1;
    int64_t idle_timer = -1;
    bool v2_enabled = false;
    std::map<std::string, tarq::refc_obj<process>> instances;

  private:
    void start_serving();

    service_settings settings_;
    int32_t state_ = 0;
    std::unique_ptr<tarq::ipc> ipc_;
    tarq::refc_obj<tarq::fs_notifier_ex> watcher_;
};

// The process-wide service, built with the default settings on first use and
// never destroyed.
service& service_instance();
tarq::executor_pair service_executor();

// A request as the IPC server hands it over: run on the service's thread,
// waited for at most 20,000 ms. A failure or a time-out is logged with the
// command word and answered with an empty reply.
std::string post_to_service(service& s, intptr_t connection, const std::string& request);

// Reads "binary", "args", "options" and "options_allow"; false without a binary.
struct allowed_options {
    bool present = false;
    std::set<std::string> names;
};
bool read_command_spec(const zarnjson::element& spec, options_map& options, std::string& binary,
                       std::vector<std::string>& args, allowed_options& allowed);

} // namespace daemon_impl

namespace daemon_service {

// The "--service" mode: 0 after an orderly stop, daemon_exit::service_v2_off
// when the daemon's second version is off, daemon_exit::service_start_failed
// when the service could not start serving.
int main_service();
int main_service(daemon_impl::service_settings settings);

} // namespace daemon_service
