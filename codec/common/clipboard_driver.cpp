/*
 * Keeps one process-wide factory behind a lock and makes clipboard drivers from whichever factory
 * was registered last.
 */
#include "codec/common/clipboard_driver.h"

#include "foundation/base/mutex.h"

namespace vask {

namespace {

tarq::rec_mutex& factory_lock() {
    static tarq::rec_mutex lock;
    return lock;
}

clipboard_driver_factory& factory() {
    static clipboard_driver_factory f;
    return f;
}

} // namespace

void set_clipboard_driver_factory(clipboard_driver_factory f) {
    tarq::lock_guard guard(factory_lock());
    factory() = std::move(f);
}

tarq::refc_obj<clipboard_driver> alloc_clipboard_driver() {
    clipboard_driver_factory f;
    {
        // The factory is copied under the lock and called after its release, so a slow factory
        // does not hold up registration.
        tarq::lock_guard guard(factory_lock());
        f = factory();
    }
    return f ? f() : tarq::refc_obj<clipboard_driver>();
}

} // namespace vask
