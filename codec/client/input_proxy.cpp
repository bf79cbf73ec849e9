/*
 * Keeps one process-wide proxy factory behind a lock and makes proxies with it, giving a null ref
 * while none is registered.
 */
#include "codec/client/input_proxy.h"

#include "foundation/base/mutex.h"

namespace vask {

namespace {

struct factory_slot {
    tarq::rec_mutex lock;
    input_proxy_factory factory;
};

factory_slot& slot() {
    static factory_slot s;
    return s;
}

} // namespace

void set_input_proxy_factory(input_proxy_factory f) {
    tarq::lock_guard guard(slot().lock);
    slot().factory = std::move(f);
}

tarq_abi::ref<input_event_ifc> alloc_input_proxy(tarq::refc_obj<input_proxy> target,
                                                 const std::string& direct_keys) {
    input_proxy_factory f;
    {
        // The factory is copied under the lock and called after its release, so a slow one blocks
        // nobody.
        tarq::lock_guard guard(slot().lock);
        f = slot().factory;
    }
    return f ? f(std::move(target), direct_keys) : tarq_abi::ref<input_event_ifc>();
}

} // namespace vask
