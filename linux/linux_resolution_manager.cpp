/*
 * Answers questions about screen sizes as JSON, reading them from a fresh X connection on each
 * call. Sizes come from Xinerama when it is active and from the plain X screens otherwise. A
 * screen's number written as text serves as its name, so a name taken from query_local can be
 * passed to query_current. Listing possible resolutions and changing one both throw.
 */
#include "linux/linux_resolution_manager.h"
#include "linux/x_io_error.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xinerama.h>

#include <cstdlib>

#include "foundation/base/exception.h"
#include "foundation/json/zarnjson.h"
#include "linux/x_error_trap.h"

namespace vask_linux {

namespace {

constexpr int64_t unscaled_percent = 100;

// One connection per call, closed again on every way out.
class connection {
  public:
    // When this throws, the destructor does not run, so close_display is not reached with a null
    // display.
    connection() : display_(vask_linux::open_display()) {
        if (!display_) throw tarq::exception("XOpenDisplay failed");
    }
    ~connection() { vask_linux::close_display(display_); }
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;
    Display* get() const { return display_; }

  private:
    Display* display_;
};

// The Xinerama screens, freed with the object; none when Xinerama is not active.
class xinerama_screens {
  public:
    explicit xinerama_screens(Display* d) {
        const x_error_trap trap(d);
        active_ = XineramaIsActive(d);
        if (active_) screens_ = XineramaQueryScreens(d, &count_);
        // A failed query counts as no screens: begin and end are then both null and a loop over
        // them does nothing. active() stays true, so the callers do not turn to the plain X
        // screens.
        if (!screens_ || count_ < 0) count_ = 0;
    }
    ~xinerama_screens() {
        if (screens_) XFree(screens_);
    }
    xinerama_screens(const xinerama_screens&) = delete;
    xinerama_screens& operator=(const xinerama_screens&) = delete;
    bool active() const { return active_; }
    const XineramaScreenInfo* begin() const { return screens_; }
    const XineramaScreenInfo* end() const { return screens_ + count_; }

  private:
    bool active_ = false;
    XineramaScreenInfo* screens_ = nullptr;
    int count_ = 0;
};

// Makes the element an object, which monitor and query_current then extend with further members.
void set_size(zarnjson::element& e, int64_t w, int64_t h) {
    zarnjson::element::object_t& o = e.make_object();
    o["w"].make_number() = w;
    o["h"].make_number() = h;
}

zarnjson::element monitor(const std::string& name, int64_t w, int64_t h) {
    zarnjson::element e;
    set_size(e, w, h);
    e.make_object()["name"].make_string() = name;
    return e;
}

} // namespace

zarnjson::element linux_resolution_manager::query_local() {
    connection c;
    zarnjson::element result;
    // Made an array before any screen is added, so that finding none gives an empty list and not
    // null.
    zarnjson::element::array_t& items = result.make_array();
    const xinerama_screens screens(c.get());
    if (!screens.active()) {
        for (int i = 0; i < ScreenCount(c.get()); ++i)
            items.push_back(
                monitor(std::to_string(i), DisplayWidth(c.get(), i), DisplayHeight(c.get(), i)));
    } else {
        for (const XineramaScreenInfo& s : screens)
            items.push_back(monitor(std::to_string(s.screen_number), s.width, s.height));
    }
    return result;
}

zarnjson::element linux_resolution_manager::query_resolutions() {
    throw tarq::exception("call not supported on linux");
}

zarnjson::element linux_resolution_manager::query_current(const std::string& name) {
    zarnjson::element result;
    connection c;
    const xinerama_screens screens(c.get());
    if (!screens.active()) {
        // A name that is not an existing screen's number answers null.
        const int screen = std::atoi(name.c_str());
        // DisplayWidth and DisplayHeight index the connection's screen array without a check, so
        // the number must be from 0 to ScreenCount - 1.
        if (screen < 0 || screen >= ScreenCount(c.get())) return result;
        set_size(result, DisplayWidth(c.get(), screen), DisplayHeight(c.get(), screen));
    } else {
        // Compares the names as text, so "1" finds screen 1 but "01" finds nothing.
        for (const XineramaScreenInfo& s : screens)
            if (std::to_string(s.screen_number) == name) {
                set_size(result, s.width, s.height);
                break;
            }
        // No members means that no screen matched. Returning here keeps the answer null; the line
        // below would turn it into an object holding only "s".
        if (!result.object_members()) return result;
    }
    result.make_object()["s"].make_number() = unscaled_percent;
    return result;
}

void linux_resolution_manager::change_resolution(const zarnjson::element&, const zarnjson::element&,
                                                 bool) {
    throw tarq::exception("not supported on this platform");
}

} // namespace vask_linux

namespace vask::resolution {

// The static is set up once, even when several threads make the first call together. Callers share
// the one object and must not delete it.
i_resolution_manager* get_manager() {
    // Never destroyed: callers may hold it until the process ends.
    static vask_linux::linux_resolution_manager* manager = new vask_linux::linux_resolution_manager;
    return manager;
}

} // namespace vask::resolution
