// Shared pieces of the daemon tests: a recording service behind a real
// socket, and the probe process run as the user "nobody".
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "daemon/callers/pipe_info.h"
#include "daemon/client/ifc.h"
#include "daemon/package/verify.h"
#include "daemon/service/ipc_2_ifc.h"
#include "foundation/ipc/ipc.h"
#include "foundation/process/system_info.h"

namespace daemon_test {

inline std::string unique_name(const char* what) {
    static std::atomic<int> counter{0};
    return std::string("vask-") + what + "-" + std::to_string(::getpid()) + "-" +
           std::to_string(counter++);
}

// Answers every request and records what reached it.
class recording_service final : public daemon_client::ifc {
  public:
    struct start_call {
        std::string instance, package, command;
        std::map<std::string, std::string> options;
        daemon_impl::pipe_info caller;
    };

    bool check(const std::string& package_id) override { return package_id == installed_id; }
    std::string install(const std::string& path, bool& changed) override {
        std::lock_guard<std::mutex> g(mutex_);
        installs_.push_back(path);
        production_only_.push_back(daemon_impl::production_key_only::active());
        changed = true;
        return installed_id;
    }
    std::string start(const std::string& instance, const std::string& package,
                      const std::string& command, const std::map<std::string, std::string>& options,
                      int32_t& exit_code, const daemon_impl::pipe_info* caller) override {
        std::lock_guard<std::mutex> g(mutex_);
        starts_.push_back(
            {instance, package, command, options, caller ? *caller : daemon_impl::pipe_info{}});
        exit_code = -7;
        return "/records/" + instance;
    }
    void delete_instance(const std::string& instance) override {
        std::lock_guard<std::mutex> g(mutex_);
        deletes_.push_back(instance);
    }
    std::string version(int64_t& version, std::string& info, std::string* runtime) override {
        version = 1;
        info = "test service";
        if (runtime) *runtime = "/run/test";
        return "1,2,3";
    }

    std::vector<start_call> starts() const {
        std::lock_guard<std::mutex> g(mutex_);
        return starts_;
    }
    std::vector<std::string> deletes() const {
        std::lock_guard<std::mutex> g(mutex_);
        return deletes_;
    }
    std::vector<std::string> installs() const {
        std::lock_guard<std::mutex> g(mutex_);
        return installs_;
    }
    // Per install: whether only the production key counted while it ran.
    std::vector<bool> production_only() const {
        std::lock_guard<std::mutex> g(mutex_);
        return production_only_;
    }

    std::string installed_id = "ab12";

  private:
    mutable std::mutex mutex_;
    std::vector<start_call> starts_;
    std::vector<std::string> deletes_;
    std::vector<std::string> installs_;
    std::vector<bool> production_only_;
};

class owners_table final : public daemon_impl::instance_owners {
  public:
    std::optional<uid_t> creator_of(const std::string& instance) const override {
        auto it = creators.find(instance);
        return it == creators.end() ? std::nullopt : std::optional<uid_t>(it->second);
    }
    std::map<std::string, uid_t> creators;
};

// The service end on a temporary socket name, dispatching as the root service does.
class test_service final : public tarq::ipc {
  public:
    test_service(const std::string& name, daemon_client::ifc& target,
                 const daemon_impl::instance_owners* owners = nullptr)
        : ipc(name, true, false), target_(target), owners_(owners) {
        start();
    }
    ~test_service() override { close(); }

    std::string handle_connection(int fd, const tarq::ipc_peer&,
                                  const std::string& request) override {
        std::string copy = request;
        return daemon_impl::ipc_2_ifc(fd, copy, &target_, owners_);
    }
    std::string handle_request(const std::string&) override { return {}; }

  private:
    daemon_client::ifc& target_;
    const daemon_impl::instance_owners* owners_;
};

// The probe copied where "nobody" may run it (the build tree need not be open
// to it). The process that made the copy removes it when it exits; a forked
// child that exits leaves it to its parent.
class probe_copy {
  public:
    probe_copy() {
        char pattern[] = "/tmp/vask-probe-XXXXXX";
        if (!::mkdtemp(pattern)) std::abort();
        folder_ = pattern;
        ::chmod(folder_.c_str(), 0755);
        path_ = folder_ + "/daemon_probe";
        std::filesystem::copy_file(DAEMON_PROBE, path_);
        ::chmod(path_.c_str(), 0755);
    }
    ~probe_copy() {
        std::error_code ec;
        if (::getpid() == maker_) std::filesystem::remove_all(folder_, ec);
    }
    probe_copy(const probe_copy&) = delete;
    probe_copy& operator=(const probe_copy&) = delete;
    const std::string& path() const { return path_; }

  private:
    pid_t maker_ = ::getpid();
    std::string folder_, path_;
};

inline std::string probe_path() {
    static const probe_copy copy;
    return copy.path();
}

inline bool have_nobody() {
    return ::geteuid() == 0 && tarq::popen_read("id -u nobody") == "65534";
}

inline constexpr uid_t nobody_uid = 65534;

// The probe's output when run as "nobody" with the given arguments (shell words).
inline std::string probe_as_nobody(const std::string& args, const std::string& env = "") {
    return tarq::popen_read("env " + env +
                            " setpriv --reuid=nobody --regid=nogroup --clear-groups " +
                            probe_path() + " " + args + " 2>&1");
}

} // namespace daemon_test
