// Two desktop sessions of this process behind two stand-in host sessions,
// and recorders for what reaches a socket: commands by name, stream bytes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop_plugin/session/command_handler.h"
#include "desktop_plugin/session/desktop_session.h"
#include "desktop_plugin/session/desktop_socket.h"
#include "desktop_plugin/session/sink.h"
#include "foundation/io/netbuf.h"
#include "foundation/testing/eventually.h"
#include "host/host_session.h"

namespace desktop_test {

using tarq_test::eventually;

struct seen_command {
    std::string name;
    std::string args; // the packet without its name
};

class recording_commands final : public desktop::command_handler {
  public:
    void handle(desktop_socket&, const std::string& name, netbuf& args) override {
        std::lock_guard<std::mutex> g(lock_);
        seen_.push_back({name, args.to_string()});
    }
    std::vector<seen_command> seen() const {
        std::lock_guard<std::mutex> g(lock_);
        return seen_;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& c : seen())
            out.push_back(c.name);
        return out;
    }

  private:
    mutable std::mutex lock_;
    std::vector<seen_command> seen_;
};

class recording_sink final : public desktop::sink {
  public:
    void stop() override { stopped_.fetch_add(1); }
    void received(netbuf& data) override {
        std::lock_guard<std::mutex> g(lock_);
        bytes_.push_back(data.to_string());
    }
    void update_options(options_map& out) override { out = options; }
    std::string ioctl(const std::string& name, const std::string& value) override {
        std::lock_guard<std::mutex> g(lock_);
        ioctls_.push_back(name + "=" + value);
        return {};
    }
    void start() override {}
    std::vector<std::string> bytes() const {
        std::lock_guard<std::mutex> g(lock_);
        return bytes_;
    }
    std::vector<std::string> ioctls() const {
        std::lock_guard<std::mutex> g(lock_);
        return ioctls_;
    }
    int stopped() const { return stopped_.load(); }

  private:
    mutable std::mutex lock_;
    std::vector<std::string> bytes_, ioctls_;
    std::atomic<int> stopped_{0};
};

// Records a configure call and what its reader answers for "monitor_shortcuts".
class configure_recorder final : public desktop::sink {
  public:
    void stop() override {}
    void received(netbuf&) override {}
    void update_options(options_map&) override {}
    std::string ioctl(const std::string&, const std::string&) override { return {}; }
    void start() override {}
    void configure(const std::string& name, settings_ifc& settings) override {
        configured = name;
        read = settings.get("monitor_shortcuts");
    }
    std::string configured, read;
};

// A packet string written out by hand: the bytes, their length, the length's
// byte count (short strings only).
inline std::string pstr(const std::string& s) {
    return s + std::string(1, static_cast<char>(s.size())) + std::string(1, '\x01');
}

inline desktop_socket* as_desktop(plugin_abi::socket_sink* s) {
    return static_cast<desktop_socket*>(s);
}

} // namespace desktop_test
