/*
 * Reads the keyboard from the X server while the viewer has focus and passes keys on through
 * key_raw_ as characters or keysyms. focus() starts and stops kb_input_task through running_, and
 * wake_fd_ breaks the task's wait. The task opens its own display, grabs the keys of the viewer
 * window and hands events from read_events to process. While grabbing_ is set, host key events are
 * dropped; without a grab they go to input_proxy_qt as usual.
 */
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "desktop_plugin/input/deprecated_input_proxy_lx.h"
#include "linux/x_io_error.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "codec/common/debug.h"
#include "codec/common/text.h"
#include "desktop_plugin/input/keysym_to_ucs.h"
#include "foundation/log/log.h"
#include "foundation/task/task.h"
#include "linux/x_error_trap.h"

namespace vask_impl {

namespace {

constexpr tarq::log_ctx lx_log("deprecated_input_proxy_lx");
constexpr tarq::log_ctx task_log("kb_input_task");

constexpr int64_t executor_idle_ms = 2000;
constexpr int lookup_text_bytes = 256;
// Without an eventfd the task looks at its run flag this often.
constexpr int wake_poll_fallback_ms = 50;
constexpr int max_window_depth = 64;

// Whether focus is the viewer's window or lies inside it.
bool focus_within(Display* d, Window focus, Window viewer) {
    // Climbs from the focused window through its parents. With the focus in a direct child of the
    // viewer, the first round compares the child and the second finds the viewer. None and
    // PointerRoot name no window to climb from, and reaching the root means the focus is
    // elsewhere.
    for (int depth = 0; focus != None && focus != PointerRoot && depth < max_window_depth;
         ++depth) {
        if (focus == viewer) return true;
        Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(d, focus, &root, &parent, &children, &count)) return false;
        if (children) XFree(children);
        if (parent == root || parent == None) return false;
        focus = parent;
    }
    return false;
}

bool is_command(uint32_t type) {
    return type == input_proxy_impl::command_ctrl_alt_del ||
           type == input_proxy_impl::command_win_lock || type == input_proxy_impl::command_win_r;
}

} // namespace

// The eventfd is non-blocking, so neither writing a wake-up nor reading it can stall a thread. If
// it cannot be created, wake_fd_ is -1 and read_events waits with a timeout instead.
deprecated_input_proxy_lx::deprecated_input_proxy_lx(tarq::refc_obj<vask::input_proxy> target)
    : input_proxy_qt(std::move(target)), wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      executor_(1, executor_idle_ms) {}

deprecated_input_proxy_lx::~deprecated_input_proxy_lx() {
    if (vask::debug_on(vask::debug_decoder_in_kbd)) TARQ_LOG(lx_log, "destructor");
    if (wake_fd_ >= 0) close(wake_fd_);
}

void deprecated_input_proxy_lx::wake_task() {
    if (wake_fd_ < 0) return;
    const uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
}

void deprecated_input_proxy_lx::focus(bool on) {
    input_proxy_impl::focus(on);
    on = adjust_for_detach(on);
    if (vask::debug_on(vask::debug_decoder_in_kbd)) TARQ_LOG(lx_log, "focus %1%", on ? 1 : 0);
    if (!on) {
        uint32_t running = 1;
        // Only the call that changes 1 to 0 writes a wake-up, so repeated focus losses do not add
        // more.
        if (running_.compare_exchange_strong(running, 0)) wake_task();
        return;
    }
    // No window named: there is nothing this proxy may grab.
    if (viewer_window_.load() == 0) return;
    uint32_t idle = 0;
    // Fails while running_ is already 1, so repeated focus gains do not post a second task.
    if (!running_.compare_exchange_strong(idle, 1)) return;
    tarq::post_mtask(task_log, executor_.pair(), tarq::refc_obj<deprecated_input_proxy_lx>(this),
                     &deprecated_input_proxy_lx::kb_input_task);
}

void deprecated_input_proxy_lx::key_event_ex(uint32_t type, uint32_t key, uint32_t modifiers,
                                             uint32_t character, uint32_t native,
                                             uint32_t native_2) {
    if (vask::debug_on(vask::debug_decoder_in_kbd)) TARQ_LOG(lx_log, "type: %1%", type);
    // Commands come before the grab test, so they still go out while other host key events are
    // dropped.
    if (is_command(type)) {
        command(type);
        return;
    }
    // While the grab holds, keys come from the X server.
    if (grabbing_.load()) return;
    input_proxy_qt::key_event_ex(type, key, modifiers, character, native, native_2);
}

void deprecated_input_proxy_lx::kb_input_task() {
    Display* d = vask_linux::open_display();
    if (!d) {
        TARQ_LOG(task_log, "no display; using the host's key events");
        // Back to 0 so that the next focus gain can post a new task; left at 1, focus() would take
        // one to be running.
        uint32_t running = 1;
        running_.compare_exchange_strong(running, 0);
        return;
    }
    const auto viewer = static_cast<Window>(viewer_window_.load());
    bool grabbed = false;
    {
        // Covers the whole session: the key look-ups may fetch the keymap too.
        vask_linux::x_error_trap trap(d);
        Window focus = None;
        int revert = 0;
        XGetInputFocus(d, &focus, &revert);
        // A task that starts late must not grab whatever window has focus by then.
        if (focus_within(d, focus, viewer)) {
            XSelectInput(d, viewer, KeyPressMask | KeyReleaseMask);
            // This asks for every key combination on the viewer window. The X server answers with
            // an error if another client already holds one of them, hence the look at the trap
            // before the grab counts as made.
            XGrabKey(d, AnyKey, AnyModifier, viewer, False, GrabModeAsync, GrabModeAsync);
            grabbed = !trap.failed();
        }
        if (grabbed) {
            grabbing_ = true;
            read_events(d);
            grabbing_ = false;
            XUngrabKey(d, AnyKey, AnyModifier, viewer);
            XSelectInput(d, viewer, NoEventMask);
        }
    }
    if (!grabbed) {
        TARQ_LOG(task_log, "viewer window not focused; using the host's key events");
        uint32_t running = 1;
        running_.compare_exchange_strong(running, 0);
    }
    vask_linux::close_display(d);
    if (vask::debug_on(vask::debug_decoder_in_kbd)) TARQ_LOG(task_log, "kbd task complete");
}

void deprecated_input_proxy_lx::read_events(Display* d) {
    // Waits on the connection (and the wake-up of a focus loss) instead of spinning.
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const nfds_t count = wake_fd_ >= 0 ? 2 : 1;
    while (running_.load() != 0) {
        // Xlib may already have read events into its own queue, where poll on the socket cannot
        // see them, so the queue is emptied before waiting.
        while (XPending(d) > 0) {
            XEvent event;
            XNextEvent(d, &event);
            process(d, event);
        }
        if (running_.load() == 0) break;
        // A wake-up written just before this call is not lost: the eventfd stays readable and poll
        // returns at once. Without an eventfd the wait ends after 50 ms and the flag is looked at
        // again.
        const int n = poll(fds, count, wake_fd_ >= 0 ? -1 : wake_poll_fallback_ms);
        if (n < 0 && errno != EINTR) break;
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) break;
        if (count == 2 && (fds[1].revents & POLLIN)) {
            uint64_t value = 0;
            (void)!read(wake_fd_, &value, sizeof value);
        }
    }
}

void deprecated_input_proxy_lx::process(Display* d, XEvent& event) {
    if (event.type == MappingNotify) {
        // The layout changed (setxkbmap, a remapped key): look-ups must see it.
        XRefreshKeyboardMapping(&event.xmapping);
        return;
    }
    if (event.type != KeyPress && event.type != KeyRelease) return;
    tarq::lock_guard guard(lock());
    const bool down = event.type == KeyPress;
    // One byte more than XLookupString is told, for the terminator.
    char text[lookup_text_bytes + 1];
    KeySym sym = NoSymbol;
    const int n = std::clamp(XLookupString(&event.xkey, text, lookup_text_bytes, &sym, nullptr), 0,
                             lookup_text_bytes);
    text[n] = '\0';
    if (vask::debug_on(vask::debug_lnx))
        TARQ_LOG(lx_log, "event state: 0x%1%", vask::to_hex_string(event.xkey.state));
    if (sym == NoSymbol) return; // nothing the remote side could make of it
    const KeyCode code = XKeysymToKeycode(d, sym);
    const uint32_t low = static_cast<uint32_t>(sym) & 0xFF;
    // Text alone does not make a character: Return yields one byte, but its keysym 0xFF0D has the
    // low byte 0x0D, below 0x20, so it goes out as a key.
    bool unicode = n > 0 && low >= 0x20 && !(low >= 0x7F && low <= 0x9F) && unicode_keys();
    // The keysym the key gives without modifiers. On a US layout Shift+A has sym 0x41 and base
    // 0x61; they differ, so it stays a character.
    KeySym base = code != 0 ? XkbKeycodeToKeysym(d, code, 0, 0) : NoSymbol;
    if (base == NoSymbol) base = sym;
    uint32_t ucs = unicode ? keysym_to_ucs(static_cast<uint32_t>(sym)) : 0;
    // A modifier that leaves the keysym alone (Ctrl+C) makes a key, not a character.
    if (event.xkey.state != 0 && base == sym) unicode = false;
    // A keysym without a code point goes out as the keysym rather than as no character.
    if (ucs == no_ucs) unicode = false;
    if (!unicode && down && x_pressed_.count(sym)) TARQ_LOG(lx_log, "duplicate press");
    if (vask::debug_on(vask::debug_decoder_in_kbd))
        TARQ_LOG(lx_log, "type: %1% nbytes: %2% down: %3%", unicode ? 1 : 0, n, down ? 1 : 0);
    if (unicode) {
        // A character is sent on the press alone and is not entered in x_pressed_, so no release
        // is owed for it.
        if (down) key_raw_(1, 1, ucs);
        return;
    }
    key_raw_(0, down ? 1 : 0, static_cast<uint32_t>(sym));
    if (down)
        x_pressed_[sym] = base;
    else
        x_pressed_.erase(sym);
}

void deprecated_input_proxy_lx::release_all_keys() {
    tarq::lock_guard guard(lock());
    // The map is emptied as it is taken, so a second call sends nothing again for the same keys.
    const std::map<uint64_t, uint64_t> keys = std::exchange(x_pressed_, {});
    for (const auto& [sym, base] : keys)
        key_raw_(0, 0, static_cast<uint32_t>(base));
    input_proxy_qt::release_all_keys();
}

} // namespace vask_impl
