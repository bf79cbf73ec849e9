// Test support for the keyboard tests: a focused window on its own connection
// that turns the key presses it receives into UTF-8 text, as an application
// would (Xutf8LookupString through an input context). Include after
// <gtest/gtest.h>.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <array>
#include <chrono>
#include <clocale>
#include <functional>
#include <string>
#include <vector>

namespace vask_linux_test {

class key_probe {
  public:
    struct press {
        KeySym keysym;
        unsigned int state;
    };

    key_probe() {
        std::setlocale(LC_CTYPE, "C.UTF-8");
        XSetLocaleModifiers("@im=none");
        display_ = XOpenDisplay(nullptr);
        if (!display_) return;
        window_ =
            XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 200, 100, 0, 0, 0);
        XSelectInput(display_, window_, KeyPressMask | StructureNotifyMask);
        XMapWindow(display_, window_);
        for (XEvent e;
             XWindowEvent(display_, window_, StructureNotifyMask, &e), e.type != MapNotify;) {
        }
        XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
        im_ = XOpenIM(display_, nullptr, nullptr, nullptr);
        if (im_)
            ic_ = XCreateIC(im_, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow,
                            window_, XNFocusWindow, window_, nullptr);
        XSync(display_, False);
    }
    ~key_probe() {
        if (ic_) XDestroyIC(ic_);
        if (im_) XCloseIM(im_);
        if (display_) XCloseDisplay(display_);
    }
    key_probe(const key_probe&) = delete;
    key_probe& operator=(const key_probe&) = delete;

    bool ready() const { return ic_ != nullptr; }
    Display* display() const { return display_; }
    const std::string& text() const { return text_; }
    const std::vector<press>& presses() const { return presses_; }
    void clear() {
        pump(0);
        text_.clear();
        presses_.clear();
    }

    // Reads events until pred holds (true) or up to 5 s have passed.
    bool wait_for(const std::function<bool()>& pred) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!pred()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pump(static_cast<int>(left.count()));
        }
        return true;
    }
    // Reads events until the text is `expected`; false as soon as it cannot become it.
    bool wait_for_text(const std::string& expected) {
        bool diverged = false;
        return wait_for([&] {
                   diverged = expected.compare(0, text_.size(), text_) != 0;
                   return diverged || text_ == expected;
               }) &&
               !diverged;
    }

    // The keycodes the server holds down, from XQueryKeymap.
    std::vector<int> keys_down() const {
        char bits[32];
        XQueryKeymap(display_, bits);
        std::vector<int> down;
        for (int k = 0; k < 256; ++k)
            if (bits[k / 8] & (1 << (k % 8))) down.push_back(k);
        return down;
    }

    // The keysyms of one keycode in the core mapping (NoSymbol entries left out).
    std::vector<KeySym> keysyms_of(int keycode) const {
        int per = 0;
        KeySym* syms = XGetKeyboardMapping(display_, static_cast<KeyCode>(keycode), 1, &per);
        std::vector<KeySym> out;
        for (int i = 0; syms && i < per; ++i)
            if (syms[i] != NoSymbol) out.push_back(syms[i]);
        if (syms) XFree(syms);
        return out;
    }

  private:
    // Handles what is queued, waiting at most `timeout_ms` for more.
    void pump(int timeout_ms) {
        XFlush(display_);
        if (XPending(display_) == 0) {
            pollfd p{ConnectionNumber(display_), POLLIN, 0};
            poll(&p, 1, timeout_ms);
        }
        while (XPending(display_)) {
            XEvent e;
            XNextEvent(display_, &e);
            if (e.type == MappingNotify) XRefreshKeyboardMapping(&e.xmapping);
            if (e.type != KeyPress || XFilterEvent(&e, window_)) continue;
            std::array<char, 64> buffer{};
            KeySym keysym = NoSymbol;
            Status status = 0;
            const int n = Xutf8LookupString(ic_, &e.xkey, buffer.data(),
                                            static_cast<int>(buffer.size()), &keysym, &status);
            presses_.push_back({keysym, e.xkey.state});
            if (n > 0 && (status == XLookupChars || status == XLookupBoth))
                text_.append(buffer.data(), static_cast<std::size_t>(n));
        }
    }

    Display* display_ = nullptr;
    Window window_ = 0;
    XIM im_ = nullptr;
    XIC ic_ = nullptr;
    std::string text_;
    std::vector<press> presses_;
};

} // namespace vask_linux_test
