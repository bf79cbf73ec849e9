// The stream runner's helper objects: its host actions on the stream node,
// its watcher of the host's connection status and the weak reference that a
// pending control request holds. Internal to desktop_plugin/stream.
#pragma once

#include "desktop_plugin/stream/stream_runner.h"
#include "foundation/abi/plugin.h"
#include "foundation/base/mutex.h"
#include "foundation/base/refcount.h"

namespace desktop {

// A raw JSON true or false: how the stream node publishes its bools.
zarnjson::element json_bool(bool value);

// Runs the stream node's host actions on the requesting host thread.
class stream_runner::options_state_callback final : public plugin::state_callback_proxy {
  public:
    explicit options_state_callback(stream_runner* runner)
        : plugin::state_callback_proxy(nullptr, nullptr), runner_(runner) {}
    zarnjson::element handle(const std::string& name, const zarnjson::element& payload) override;

  private:
    tarq::refc_obj<stream_runner> runner_;
};

// Follows "connection.status" on the host session's own node.
class stream_runner::have_connection_callback final
    : public plugin::abi_object<plugin_abi::state_notify_ifc> {
  public:
    have_connection_callback(tarq_abi::ref<plugin_abi::host_state_node> node, stream_runner* runner)
        : node_(std::move(node)), runner_(runner) {}
    void notify() override;
    void register_watch(bool on);
    // Under the runner's mutex.
    bool connected = true;

  private:
    tarq_abi::ref<plugin_abi::host_state_node> node_;
    tarq::refc_obj<stream_runner> runner_;
};

// Lets a control request's continuation find out whether its runner still
// exists: dispose clears runner under mutex before the runner is deleted.
class stream_runner::requesting_weak_ref final : public tarq::refc_obj_class {
  public:
    explicit requesting_weak_ref(stream_runner* r) : runner(r) {}
    tarq::rec_mutex mutex;
    stream_runner* runner; // under mutex
    bool pending = false;  // under mutex
};

} // namespace desktop
