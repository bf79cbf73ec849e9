// basic_gui_actions: the plug-in-wide host requests, answered on the host's
// calling thread. One per process, subscribed on the host's "desktop" node.
#pragma once

#include "desktop_plugin/plugin/object_counters.h"
#include "foundation/abi/plugin.h"

class basic_gui_actions final : public plugin::state_callback_proxy {
  public:
    basic_gui_actions() : plugin::state_callback_proxy(nullptr, nullptr) {}

    // "monitors": the names of the X display's monitors in their order, null
    // for none; any other name: null.
    zarnjson::element handle(const std::string& name, const zarnjson::element& value) override;

  private:
    tarq::live_count live_{desktop::actions_count};
};
