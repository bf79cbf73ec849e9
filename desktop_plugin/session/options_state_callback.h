// desktop_socket::options_state_callback: the host's actions on the desktop
// node of one connection (host_actions.cpp). The handlers run on the host's
// calling thread; the socket clears the pointer when it closes.
#pragma once

#include <mutex>
#include <string>

#include "desktop_plugin/plugin/object_counters.h"
#include "desktop_plugin/session/desktop_socket.h"
#include "foundation/abi/plugin.h"

class desktop_socket::options_state_callback final : public plugin::state_callback_proxy {
  public:
    explicit options_state_callback(desktop_socket* socket)
        : plugin::state_callback_proxy(nullptr, nullptr), socket_(socket) {}

    tarq::fut<zarnjson::element> call_async(const std::string& name,
                                            const zarnjson::element& payload) override;
    // The two "*.check" names go on to the host at once; the rest run on_request.
    tarq::fut<zarnjson::element> on_query(const std::string& name,
                                          const zarnjson::element& payload);
    zarnjson::element handle(const std::string& name, const zarnjson::element& payload) override {
        return on_request(name, payload);
    }
    zarnjson::element on_request(const std::string& name, const zarnjson::element& payload);
    void forget_socket() {
        std::lock_guard<std::mutex> g(lock_);
        socket_ = nullptr;
    }

  private:
    tarq::refc_obj<desktop_socket> socket();
    zarnjson::element optimal_resolution(const zarnjson::element& payload);
    zarnjson::element change_resolution(const zarnjson::element& payload);

    tarq::live_count live_{desktop::socket_options_count};
    std::mutex lock_;
    desktop_socket* socket_;
};
