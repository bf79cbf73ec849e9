// vask_linux::x11_keyboard: watches the keymap on a connection of its own and
// counts its changes, so that a keyboard handler can rebuild its table before
// its next key. The watching thread ends with the object.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "foundation/base/refcount.h"
#include "foundation/task/thread.h"
#include "linux/wake_pipe.h"

struct _XDisplay;

namespace vask_linux {

class x11_keyboard : public tarq::refc_obj_class {
  public:
    // Throws when no display or pipe can be had. `on_update` runs on the
    // watching thread after each change has been counted.
    explicit x11_keyboard(std::function<void()> on_update = {});
    ~x11_keyboard() override;
    x11_keyboard(const x11_keyboard&) = delete;
    x11_keyboard& operator=(const x11_keyboard&) = delete;

    uint32_t updates() const { return updates_.load(); }

  private:
    class watch_thread : public tarq::thread {
      public:
        explicit watch_thread(x11_keyboard& owner)
            : tarq::thread(false, "x11_keyboard", 0), owner_(owner) {}

      protected:
        void run() override { owner_.run(); }

      private:
        x11_keyboard& owner_;
    };

    void run();
    void handle_events();

    wake_pipe pipe_;
    _XDisplay* display_;
    std::atomic<uint32_t> updates_{0};
    unsigned long last_serial_; // of the last MappingNotify handled
    std::function<void()> on_update_;
    watch_thread thread_{*this};
};

} // namespace vask_linux
