// Declared feature flags. Each source file declares the flags it tests as
// namespace-scope flag::static_item objects; they wait on the pending list
// until the flag module is known and are then bound to its items.
//
//     namespace {
//     const flag::static_item wayland("2024-05-17 PELMORA-6616 wayland streaming", false);
//     }
//     ...
//     if (wayland.enabled()) ...
#pragma once

#include <atomic>

#include "foundation/flag/item_api.h"

namespace flag {

class static_item {
  public:
    // For objects of static storage duration only: they are never destroyed
    // and stay linked to the module they are bound to. One item may stand for
    // several declarations of the flag (the source files that test it): the
    // module counts a use per declaration, so binding declares it that often.
    static_item(const char* name, bool declared_default, int declarations = 1);
    static_item(const static_item&) = delete;
    static_item& operator=(const static_item&) = delete;

    // Any thread, before or after start-up; a test before the bootstrap runs it.
    bool enabled() const;

    const char* name() const { return name_; }
    bool declared_default() const { return declared_default_; }

  private:
    friend struct pending_list;

    const char* name_;
    bool declared_default_;
    int declarations_;
    std::atomic<item_api*> handle_{nullptr}; // written once, by binding
    static_item* next_ = nullptr;            // link of the pending list
};

// Binds every pending item to the module (declare with its name and default,
// once per declaration the item stands for).
void bind_pending_items(init_item_api* module);

// The module chosen by the first call, binding the pending items to it: the
// module set by the plug-in entry, or else a new local registry.
init_item_api* bootstrap_api();

// The bound module; the items still pending are bound first. A build without a
// local registry answers null when no module was set: items keep their defaults.
init_item_api* get_api();

// Set by the plug-in entry before start-up; a null module selects the local
// registry. Has no effect once the bootstrap has run.
void set_module(init_item_api* module);
init_item_api* get_module();

// The plug-in entry's choice: the host's named "tarq_flag_api" module
// ("desktop", or "file_transfer") when it has one, else the host's default.
init_item_api* choose_host_module(init_item_api* host_default, flag_api_ifc* named,
                                  const char* module_name);

} // namespace flag
