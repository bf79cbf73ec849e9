// deprecated_keyboard_handler_imp: the oldest handler. Its table is built at
// once, and a keymap task rebuilds it after every keymap change. The task
// watches on a connection of its own and ends with the handler.
#include "foundation/base/mutex.h"
#include "linux/legacy_keyboard_handler.h"
#include "linux/x11_keyboard.h"

namespace vask_linux {

namespace {

class deprecated_keyboard_handler_imp final : public linux_keyboard_handler,
                                              private keyboard_handler {
  public:
    deprecated_keyboard_handler_imp() {
        if (!display()) return;
        // Watching first: a change while the table is built is not missed.
        keymap_task_ = tarq::make_refc<x11_keyboard>([this] { request_reload(); });
        keyboard_init();
    }
    // The task ends before the members its callback uses.
    ~deprecated_keyboard_handler_imp() override { keymap_task_.reset(); }

    void key(bool down, uint32_t kind, uint32_t key) override {
        if (!display()) return;
        tarq::lock_guard guard(mutex_);
        // The handler's connection belongs to the thread that types; the
        // task only asks for the rebuild.
        if (reload_pending_) {
            reload_pending_ = false;
            keyboard_init();
        }
        dispatch(down, kind, key);
    }

    void reload_keymap() override { request_reload(); }

  private:
    void request_reload() {
        tarq::lock_guard guard(mutex_);
        reload_pending_ = true;
    }

    tarq::rec_mutex mutex_;
    bool reload_pending_ = false;
    tarq::refc_obj<x11_keyboard> keymap_task_;
};

} // namespace

tarq::refc_obj<linux_keyboard_handler> alloc_deprecated_keyboard_handler_imp() {
    return tarq::make_refc<deprecated_keyboard_handler_imp>();
}

} // namespace vask_linux
