// deprecated_input_proxy_lx: the older input proxy, which reads the X11
// keyboard itself while the viewer has focus: its keyboard task grabs every
// key on the viewer's window through a connection of its own and sends what
// it reads, printable characters as Unicode keys where the decoder takes them.
//
// The grab is only ever made on the window the host named (set_viewer_window)
// and only while that window has the input focus. Whenever there is no grab
// (no window named, no X server, focus elsewhere) the proxy translates the
// host's own key events as input_proxy_qt does.
#pragma once

#include <atomic>
#include <map>

#include "desktop_plugin/input/input_proxy_qt.h"
#include "foundation/task/thread_pool.h"

typedef struct _XDisplay Display;
union _XEvent;

namespace vask_impl {

class deprecated_input_proxy_lx final : public input_proxy_qt {
  public:
    explicit deprecated_input_proxy_lx(tarq::refc_obj<vask::input_proxy> target);
    ~deprecated_input_proxy_lx() override;

    void focus(bool on) override;
    void key_event_ex(uint32_t type, uint32_t key, uint32_t modifiers, uint32_t character,
                      uint32_t native, uint32_t native_2) override;
    bool supports(uint32_t feature) override { return input_proxy_impl::supports(feature); }
    void release_all_keys() override;

    // The X window id of the viewer; 0 (the start) grabs nothing.
    void set_viewer_window(uint64_t window) { viewer_window_.store(window); }
    // Whether the keyboard task holds its grab now (for tests).
    bool grabbing() const { return grabbing_.load(); }

    void kb_input_task();

  private:
    void read_events(Display* d);
    void process(Display* d, union _XEvent& event);
    void wake_task();

    std::atomic<uint32_t> running_{0};
    std::atomic<bool> grabbing_{false};
    std::atomic<uint64_t> viewer_window_{0};
    int wake_fd_ = -1;
    tarq::thread_pool executor_;
    std::map<uint64_t, uint64_t>
        x_pressed_; // keysym sent -> the same key's keysym without modifiers
};

} // namespace vask_impl
