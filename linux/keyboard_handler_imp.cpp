// keyboard_handler_imp: the older handler that learns of keymap changes from
// an x11_keyboard watcher and rebuilds its table before the next key.
#include "linux/legacy_keyboard_handler.h"
#include "linux/x11_keyboard.h"

namespace vask_linux {

namespace {

class keyboard_handler_imp final : public linux_keyboard_handler, private keyboard_handler {
  public:
    void key(bool down, uint32_t kind, uint32_t key) override {
        if (!display()) return;
        if (!watcher_) {
            watcher_ = tarq::make_refc<x11_keyboard>();
            last_update_ = watcher_->updates();
            keyboard_init();
        } else if (const uint32_t updates = watcher_->updates(); updates != last_update_) {
            last_update_ = updates;
            keyboard_init();
        }
        dispatch(down, kind, key);
    }

  private:
    tarq::refc_obj<x11_keyboard> watcher_;
    uint32_t last_update_ = 0;
};

} // namespace

tarq::refc_obj<linux_keyboard_handler> alloc_keyboard_handler_imp() {
    return tarq::make_refc<keyboard_handler_imp>();
}

} // namespace vask_linux
