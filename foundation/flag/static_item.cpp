#include "foundation/flag/static_item.h"

#include <algorithm>
#include <mutex>

#ifndef TARQ_HOST_ONLY_SERVICES
#include "foundation/flag/registry.h"
#endif

namespace flag {

namespace {

#ifndef TARQ_HOST_ONLY_SERVICES
constexpr const char* stored_values_path = "Pelmora\\flags";
#endif

std::atomic<init_item_api*> g_module{nullptr};
init_item_api* g_bound = nullptr; // published by g_once
std::once_flag g_once;

// A flag tested while this thread builds the module (a log line of the
// storage, say) would wait for its own once-initialisation.
thread_local bool t_bootstrapping = false;

struct bootstrapping_scope {
    bootstrapping_scope() { t_bootstrapping = true; }
    ~bootstrapping_scope() { t_bootstrapping = false; }
};

} // namespace

// The stack of declared, unbound items. Constant-initialised, so declarations
// during library load find it ready.
struct pending_list {
    static inline std::mutex lock;
    static inline static_item* head = nullptr;

    static void push(static_item* item) {
        std::lock_guard<std::mutex> hold(lock);
        item->next_ = head;
        head = item;
    }
    static static_item* pop() {
        std::lock_guard<std::mutex> hold(lock);
        static_item* item = head;
        if (item) head = item->next_;
        return item;
    }
    static void bind(static_item* item, init_item_api* module) {
        // Every declaration answers the same item; the module counts each.
        item_api* bound = nullptr;
        for (int i = 0; i < item->declarations_; ++i)
            bound = module->declare(item->name_, item->declared_default_);
        item->handle_.store(bound, std::memory_order_release);
    }
};

static_item::static_item(const char* name, bool declared_default, int declarations)
    : name_(name), declared_default_(declared_default), declarations_(std::max(declarations, 1)) {
    pending_list::push(this);
}

bool static_item::enabled() const {
    if (item_api* bound = handle_.load(std::memory_order_acquire)) return bound->value();
    // Zero-initialised (tested before its own construction) or re-entered.
    if (!name_ || t_bootstrapping) return declared_default_;
    init_item_api* module = bootstrap_api();
    item_api* item = module ? module->get(name_) : nullptr;
    return item ? item->value() : declared_default_;
}

void bind_pending_items(init_item_api* module) {
    // Each item leaves the list before the module is called.
    while (static_item* item = pending_list::pop())
        pending_list::bind(item, module);
}

init_item_api* bootstrap_api() {
    std::call_once(g_once, [] {
        bootstrapping_scope scope;
        init_item_api* module = g_module.load();
#ifdef TARQ_HOST_ONLY_SERVICES
        // No registry of our own: without a host module the declared defaults hold.
        if (!module) return;
#else
        if (!module) {
            module = create_local_registry(stored_values_path);
            g_module.store(module);
        }
#endif
        bind_pending_items(module);
        g_bound = module;
    });
    return g_bound;
}

init_item_api* get_api() {
    return bootstrap_api();
}

void set_module(init_item_api* module) {
    g_module.store(module);
}
init_item_api* get_module() {
    return g_module.load();
}

init_item_api* choose_host_module(init_item_api* host_default, flag_api_ifc* named,
                                  const char* module_name) {
    if (named)
        if (init_item_api* module = named->module(module_name)) return module;
    return host_default;
}

} // namespace flag
