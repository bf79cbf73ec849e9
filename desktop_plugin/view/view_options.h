// The view runner's helpers towards the host: its actions on the view node,
// the watcher of the host's "debug" options with the statistics timer, and
// the watcher of the viewer window the host names.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "desktop_plugin/view/view_runner.h"
#include "foundation/abi/plugin_abi.h"

// Host actions of the view node; they run on the decoder's executor.
class view_runner::options_state_callback final : public plugin::state_callback_proxy {
  public:
    options_state_callback(tarq::refc_obj<view_runner> runner, const tarq::executor_pair& on);
    zarnjson::element handle(const std::string& name, const zarnjson::element& value) override;

  private:
    tarq::refc_obj<view_runner> runner_;
    tarq::executor_pair on_;
};

// Follows "options." of the host's global "debug" node. Notifications come on
// the host's thread; the statistics task runs on the decoder's executor every
// 100 ms while "options.statistics" is non-zero, until stop.
class view_runner::debug_options final : public plugin::abi_object<plugin_abi::state_notify_ifc> {
  public:
    debug_options(tarq::refc_obj<view_runner> runner, tarq::refc_obj<vask::decoder> decoder);
    ~debug_options() override;

    // Registers the watch and publishes the statistics descriptions.
    void start();
    // Cancels the timer and removes the watch and the descriptions; the runner
    // is released.
    void stop();
    void notify() override;

    // "view.id_<n>" with every "." replaced by "_".
    const std::string& statistics_name() const { return statistics_name_; }

  private:
    void push_statistics();

    tarq_abi::ref<plugin_abi::host_state_node> debug_node_;
    std::string statistics_name_;
    std::mutex lock_; // the fields below; notify may race with stop
    tarq::refc_obj<view_runner> runner_;
    tarq::refc_obj<vask::decoder> decoder_;
    bool statistics_ = false;
    int64_t timer_ = -1;
};

// Passes the viewer window the host names under "window" to the input proxy.
class view_runner::window_watch final : public plugin::abi_object<plugin_abi::state_notify_ifc> {
  public:
    explicit window_watch(tarq::refc_obj<view_runner> runner) : runner_(std::move(runner)) {}
    void notify() override;
    void drop();

  private:
    std::mutex lock_;
    tarq::refc_obj<view_runner> runner_;
};
