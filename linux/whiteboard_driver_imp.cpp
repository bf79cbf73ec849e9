/*
 * Puts the whiteboard model's marks on an X overlay window. The model's drawing calls append
 * records to ops_ under op_lock_; a repeating timer runs tick, which expires old marks under
 * model_lock_ and posts replay to the serial queue, where the records are drawn in order. Showing,
 * hiding, placement and pointer-image changes go through the same queue, so tasks touch the window
 * one at a time. Records replayed while no window exists are discarded. A window is either ARGB
 * and drawn on directly, or legacy, where marks are bits in mask_ that become the window's shape.
 */
#include "linux/whiteboard_driver_imp.h"
#include "linux/x_io_error.h"

#include <X11/extensions/Xfixes.h>
#include <X11/extensions/shape.h>

#include <string>

#include "codec/common/debug.h"
#include "codec/common/flags.h"
#include "foundation/log/log.h"
#include "foundation/task/scheduler_pool.h"
#include "foundation/task/sequence_checker.h"
#include "foundation/task/task.h"
#include "foundation/task/timed_task.h"
#include "linux/flags.h"
#include "linux/x_error_trap.h"

namespace vask_linux {

namespace {

const tarq::log_ctx wb_log("whiteboard_driver");

constexpr int64_t tick_ms = 50;
constexpr unsigned line_width = 3;
// Reach of the marker cross to each side of its centre, in pixels.
constexpr int32_t cross_arm = 10;
// The largest window side X accepts.
constexpr int32_t max_side = 32767;

// Opaque red and blue: the viewer's marks and the local user's.
constexpr unsigned long argb_remote = 0xFFFF0000, argb_local = 0xFF0000FF;
// The same two colours without an alpha byte, for the legacy window, which takes its depth and
// visual from the root window.
constexpr unsigned long rgb_remote = 0xFF0000, rgb_local = 0xFF;

bool lnx_debug() {
    return vask::debug_on(vask::debug_lnx);
}

// X refuses windows with a zero side, so only sizes from 1 to max_side pass. The initial
// viewer_rect_ of -1 x -1 fails here, which makes show_impl use the whole screen. The position is
// not tested.
bool usable(const vask::Rect& r) {
    return r.w > 0 && r.h > 0 && r.w <= max_side && r.h <= max_side;
}

} // namespace

whiteboard_driver_imp::whiteboard_driver_imp(bool local)
    : whiteboard_driver_common(local), queue_(tarq::scheduler_pool()) {
    display_ = vask_linux::open_display();
    if (!display_) throw tarq::exception::error_from_errno("whiteboard_driver", "XOpenDisplay");
    const int screen = DefaultScreen(display_);
    screen_ = {0, 0, DisplayWidth(display_, screen), DisplayHeight(display_, screen)};
    int event_base = 0, error_base = 0;
    const char* fallback = nullptr;
    // The tests stop at the first failure, whose text is logged. visual_info_ is filled by the
    // last one, so its visual and masks mean something only while use_argb_ is true.
    if (!flags::pointer_image.enabled())
        fallback = "new whiteboard implementation for linux is disabled: falling back to old "
                   "whiteboard implementation";
    else if (!XRenderQueryExtension(display_, &event_base, &error_base))
        fallback = "render extension not found: falling back to old whiteboard implementation";
    else if (!XFixesQueryExtension(display_, &event_base, &error_base))
        fallback = "xfixes extension not found: falling back to old whiteboard implementation";
    else if (!XMatchVisualInfo(display_, screen, 32, TrueColor, &visual_info_))
        fallback = "XMatchVisualInfo failed to find 32-bit TrueColor display: falling back to old "
                   "whiteboard implementation";
    if (fallback) {
        use_argb_ = false;
        if (lnx_debug()) TARQ_LOG(wb_log, "%1%", std::string(fallback));
    }
    if (lnx_debug()) TARQ_LOG(wb_log, "initialized");
}

whiteboard_driver_imp::~whiteboard_driver_imp() {
    // No task and no timer holds the driver any more: the connection is free.
    if (window_) {
        // The trap works on display_, so its scope has to end before the connection is closed
        // below.
        x_error_trap trap(display_);
        destroy_window();
    }
    vask_linux::close_display(display_);
}

// ---- the model's entry points, serialised against the timer -----------------

void whiteboard_driver_imp::pointer_event(uint8_t buttons, const vask::Point& point) {
    // model_lock_ is recursive: start_timer takes it again, which also works when the model calls
    // it from inside this event.
    tarq::lock_guard guard(model_lock_);
    whiteboard_driver_common::pointer_event(buttons, point);
}

void whiteboard_driver_imp::set_local_tool(uint8_t buttons) {
    tarq::lock_guard guard(model_lock_);
    whiteboard_driver_common::set_local_tool(buttons);
}

void whiteboard_driver_imp::set_timeout(int32_t seconds) {
    tarq::lock_guard guard(model_lock_);
    whiteboard_driver_common::set_timeout(seconds);
}

void whiteboard_driver_imp::set_pointer(const tarq::refc_obj<vask::whiteboard_pointer>& pointer) {
    if (!pointer) return;
    // The task carries its own reference, so the driver outlives it, and only the path is handed
    // over. The file is read later, on the queue, not on the caller's thread.
    tarq::post_mtask(wb_log, queue(), tarq::refc_obj<whiteboard_driver_imp>(this),
                     &whiteboard_driver_imp::set_pointer_impl, pointer->path);
}

void whiteboard_driver_imp::location(const vask::Rect& rect) {
    tarq::post_mtask(wb_log, queue(), tarq::refc_obj<whiteboard_driver_imp>(this),
                     &whiteboard_driver_imp::location_impl, rect);
}

// ---- the model's drawing calls ----------------------------------------------

void whiteboard_driver_imp::queue_op(const draw_op& op) {
    // Held only for the append here, but replay keeps the same lock while it draws, so a caller
    // can wait here until a replay ends.
    tarq::lock_guard guard(op_lock_);
    ops_.push_back(op);
}

void whiteboard_driver_imp::clear() {
    // Earlier records stay in ops_. The clear takes its place in the order, so lines queued after
    // it survive and those before it are wiped during replay.
    queue_op({draw_op::clear, 0, 0, 0, 0});
}

void whiteboard_driver_imp::pointer(const vask::Point& p) {
    queue_op({draw_op::pointer, p.x, p.y, 0, 0});
}

void whiteboard_driver_imp::line(const vask::Point& from, const vask::Point& to) {
    queue_op({draw_op::line, from.x, from.y, to.x, to.y});
}

void whiteboard_driver_imp::show() {
    tarq::post_mtask(wb_log, queue(), tarq::refc_obj<whiteboard_driver_imp>(this),
                     &whiteboard_driver_imp::show_impl);
}

void whiteboard_driver_imp::hide() {
    tarq::post_mtask(wb_log, queue(), tarq::refc_obj<whiteboard_driver_imp>(this),
                     &whiteboard_driver_imp::hide_impl);
}

// ---- the timer ----------------------------------------------------------------

void whiteboard_driver_imp::start_timer() {
    tarq::lock_guard guard(model_lock_);
    // One timer at a time: while timer_ is set, further calls change nothing. stop resets it, so
    // the next call can start a new timer.
    if (timer_) return;
    TARQ_LOG(wb_log, "starting timer with timeout: %1%", timeout());
    // The repeating task holds a reference until it is cancelled.
    add_ref();
    // The first callback runs at each tick; the second gives back the reference taken above.
    const tarq::exec_fn unit{
        [](void* self) { static_cast<whiteboard_driver_imp*>(self)->tick(); },
        [](void* self) { static_cast<whiteboard_driver_imp*>(self)->drop_ref(); }, this};
    try {
        // The flag decides where tick runs: on the driver's own queue, or on the shared pool,
        // where it can overlap a replay. That is why rendering_ is atomic and the model needs its
        // lock.
        tarq::schedule_task_on(
            &timer_id_, tick_ms, tarq::timer_every,
            vask::flags::whiteboard_proxy.enabled() ? queue() : tarq::scheduler_pool(), unit);
    } catch (...) {
        release(); // the unit stays ours: take the reference back (never the last one here)
        throw;
    }
    // Set only after scheduling succeeded, so a call that threw leaves the way open for another
    // attempt.
    timer_ = true;
}

void whiteboard_driver_imp::stop() {
    int64_t id = 0;
    {
        tarq::lock_guard guard(model_lock_);
        // Taking the id and leaving 0 under the lock means that two concurrent calls cannot both
        // cancel the same timer; the second sees 0 and does nothing.
        id = std::exchange(timer_id_, 0);
        timer_ = false;
    }
    // Outside the lock: cancelling may drop the timer's reference.
    if (id > 0) tarq::cancel_task(id);
}

void whiteboard_driver_imp::tick() {
    // A tick that meets a replay in progress is skipped whole. Nothing is lost, since the next
    // tick, 50 ms later, expires by the clock again.
    if (rendering_) return;
    try {
        tarq::lock_guard guard(model_lock_);
        // Runs under the model lock because it changes the same items as pointer events. What it
        // redraws only lands in ops_; the replay posted below brings it to the screen. If it
        // throws, this tick posts no replay and the records wait for a later one.
        expire();
    } catch (...) {
        return;
    }
    tarq::post_mtask(wb_log, queue(), tarq::refc_obj<whiteboard_driver_imp>(this),
                     &whiteboard_driver_imp::replay);
}

// ---- on the queue -------------------------------------------------------------

void whiteboard_driver_imp::location_impl(vask::Rect rect) {
    TARQ_CHECK_ON(queue_.pair());
    if (lnx_debug()) TARQ_LOG(wb_log, "%1%", "location");
    if (!flags::multi_monitor.enabled()) return;
    if (lnx_debug())
        TARQ_LOG(wb_log, "received new viewer position: (%1%, %2%) with size: %3% x %4%", rect.x,
                 rect.y, rect.w, rect.h);
    // Only remembered here. The window moves at the next show_impl, which reads this value.
    viewer_rect_ = rect;
}

void whiteboard_driver_imp::set_pointer_impl(std::string path) {
    TARQ_CHECK_ON(queue_.pair());
    // The image is used by ARGB windows only, so there is no point in loading it once the legacy
    // kind has been chosen.
    if (!use_argb_) {
        if (lnx_debug())
            TARQ_LOG(wb_log, "failed to set pointer image: using old whiteboard implementation");
        return;
    }
    // The path arrives from the caller, and only the file configured in this process may be
    // opened.
    if (!is_local_pointer_file(path)) {
        TARQ_LOG(wb_log, "pointer image %1% is not the configured one: ignored", path);
        return;
    }
    // The visual's channel masks are passed along so that the pixels come back in the byte order
    // XCreateImage is later told to expect.
    std::optional<pointer_pixels> image = load_pointer_image(
        path, visual_info_.red_mask, visual_info_.green_mask, visual_info_.blue_mask);
    if (!image) {
        // Affects windows created from now on. An existing window keeps its kind, because drawing
        // looks at window_argb_ and not at this flag.
        use_argb_ = false;
        if (lnx_debug())
            TARQ_LOG(
                wb_log,
                "failed to load pointer image %1%: falling back to old whiteboard implementation",
                path);
        return;
    }
    // The image and the picture made from it must change together: pointer_impl takes the size
    // from the image and the pixels from the picture.
    pointer_image_ = std::move(image);
    free_pointer_picture(); // made again from the new image at the next marker
    if (lnx_debug()) TARQ_LOG(wb_log, "successfully set pointer image: %1%", path);
}

void whiteboard_driver_imp::show_impl() {
    TARQ_CHECK_ON(queue_.pair());
    if (lnx_debug()) TARQ_LOG(wb_log, "%1%", "show_impl");
    x_error_trap trap(display_);
    drop_events();
    if (flags::multi_monitor.enabled()) {
        const vask::Rect rect = usable(viewer_rect_) ? viewer_rect_ : screen_;
        // In this mode hide_impl keeps the window, so showing again usually means moving the old
        // one and mapping it.
        if (window_) {
            XMoveResizeWindow(display_, window_, rect.x, rect.y, static_cast<unsigned>(rect.w),
                              static_cast<unsigned>(rect.h));
        } else {
            if (lnx_debug()) TARQ_LOG(wb_log, "%1%", "create_whiteboard_window");
            create_window(rect);
        }
    } else {
        if (window_) {
            TARQ_LOG(wb_log, "calling show when already visible");
            return;
        }
        create_window(screen_);
        // Ask the window manager to keep the overlay above the others.
        const Window root = DefaultRootWindow(display_);
        for (const char* state : {"_NET_WM_STATE_STAYS_ON_TOP", "_NET_WM_STATE_ABOVE"}) {
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = window_;
            event.xclient.message_type = XInternAtom(display_, "_NET_WM_STATE", False);
            event.xclient.format = 32;
            event.xclient.data.l[0] = 1; // add
            event.xclient.data.l[1] = static_cast<long>(XInternAtom(display_, state, False));
            // Sent to the root window with these masks because that is how a window manager
            // receives state requests; each state goes in a message of its own.
            XSendEvent(display_, root, False, SubstructureRedirectMask | SubstructureNotifyMask,
                       &event);
        }
    }
    XMapWindow(display_, window_);
    // Tells replay that remapping is allowed. Without it, replay could bring back a window that
    // was hidden on purpose.
    mapped_ = true;
    // X reports errors asynchronously. The round trip makes those of the requests above arrive
    // before the trap is asked about them.
    XSync(display_, False);
    if (trap.failed())
        TARQ_LOG(wb_log, "x error %1% in request %2%", trap.error_code(), trap.request_code());
}

void whiteboard_driver_imp::hide_impl() {
    TARQ_CHECK_ON(queue_.pair());
    if (lnx_debug()) TARQ_LOG(wb_log, "%1%", "hide_impl");
    x_error_trap trap(display_);
    drop_events();
    if (flags::multi_monitor.enabled()) {
        if (!window_) return;
        // Ends the ticks while nothing is shown and resets timer_, so a later start_timer works
        // again. The running task has its own reference, so dropping the timer's one cannot
        // destroy the driver here.
        stop();
        XUnmapWindow(display_, window_);
        // Only unmapped: window_ and visible_ stay set, so drawing is still accepted and the next
        // show reuses the window.
        mapped_ = false;
        XSync(display_, False);
        return;
    }
    if (!window_) {
        TARQ_LOG(wb_log, "calling hide while already hidden");
        return;
    }
    visible_ = false;
    stop();
    destroy_window();
}

bool whiteboard_driver_imp::compositor_running() {
    // A compositing manager owns a selection named after its screen, for example _NET_WM_CM_S0 for
    // screen 0. No owner means none is running.
    const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display_));
    return XGetSelectionOwner(display_, XInternAtom(display_, name.c_str(), False)) != None;
}

void whiteboard_driver_imp::create_window(const vask::Rect& rect) {
    const Window root = RootWindow(display_, 0);
    const auto w = static_cast<unsigned>(rect.w), h = static_cast<unsigned>(rect.h);
    // Without a compositing manager an ARGB window is an opaque black screen.
    window_argb_ = use_argb_ && compositor_running();
    if (use_argb_ && !window_argb_ && lnx_debug())
        TARQ_LOG(wb_log, "no compositing manager: using old whiteboard implementation");
    if (window_argb_) {
        colour_ = local() ? argb_local : argb_remote;
        colormap_ = XCreateColormap(display_, root, visual_info_.visual, AllocNone);
        XSetWindowAttributes attributes{};
        attributes.background_pixel = 0;
        // The border pixel and colormap must be given, even with a border width of 0: the defaults
        // come from the parent, and X rejects them when the depth or visual differs. Background 0
        // is fully transparent.
        attributes.border_pixel = 0;
        attributes.colormap = colormap_;
        window_ = XCreateWindow(display_, root, rect.x, rect.y, w, h, 0, visual_info_.depth,
                                InputOutput, visual_info_.visual,
                                CWBackPixel | CWBorderPixel | CWColormap, &attributes);
    } else {
        colour_ = local() ? rgb_local : rgb_remote;
        // The background is the mark colour itself. The shape later cuts away everything but the
        // marks, so drawing means setting mask bits, not painting.
        window_ = XCreateSimpleWindow(display_, root, rect.x, rect.y, w, h, 0, 0, colour_);
    }
    XGCValues values{};
    // The mask has one bit per pixel, so its foreground is 1; the ARGB window is painted in the
    // real colour.
    values.foreground = window_argb_ ? colour_ : 1;
    values.line_width = line_width;
    values.line_style = LineSolid;
    constexpr unsigned long gc_mask = GCForeground | GCLineWidth | GCLineStyle;
    if (window_argb_) {
        gc_ = XCreateGC(display_, window_, gc_mask, &values);
        // An empty input shape: clicks go to the windows below.
        const XserverRegion empty = XFixesCreateRegion(display_, nullptr, 0);
        // A region of 0 removes any bounding shape, leaving the whole window visible; only the
        // input shape is emptied.
        XFixesSetWindowShapeRegion(display_, window_, ShapeBounding, 0, 0, 0);
        XFixesSetWindowShapeRegion(display_, window_, ShapeInput, 0, 0, empty);
        XFixesDestroyRegion(display_, empty);
    } else {
        // Sized from the screen and not from rect, so show_impl can move and resize the window
        // without making a new mask.
        mask_ = XCreatePixmap(display_, window_, static_cast<unsigned>(screen_.w),
                              static_cast<unsigned>(screen_.h), 1);
        mask_gc_ = XCreateGC(display_, mask_, gc_mask, &values);
    }
    XSetWindowAttributes redirect{};
    // Has to be set before the window is mapped, since it keeps the window manager from placing or
    // decorating it.
    redirect.override_redirect = True;
    XChangeWindowAttributes(display_, window_, CWOverrideRedirect, &redirect);
    XSelectInput(display_, window_, ExposureMask | StructureNotifyMask);
    // Must precede clear_impl, which does nothing while visible_ is false. That clear is needed
    // because a new pixmap has undefined contents, which would otherwise show up as the window's
    // shape.
    visible_ = true;
    if (!window_argb_) {
        clear_impl();
        XShapeCombineMask(display_, window_, ShapeBounding, 0, 0, mask_, ShapeSet);
    }
    TARQ_LOG(wb_log, "whiteboard window successfully created");
}

void whiteboard_driver_imp::destroy_window() {
    visible_ = false;
    if (display_lost(display_)) {
        // Calls on a lost connection may never return; its resources went with the server.
        gc_ = mask_gc_ = nullptr;
        mask_ = 0;
        pointer_picture_ = 0;
        pointer_pixmap_ = 0;
        colormap_ = 0;
        window_ = 0;
        mapped_ = false;
        return;
    }
    free_pointer_picture();
    if (gc_) XFreeGC(display_, gc_);
    if (mask_gc_) XFreeGC(display_, mask_gc_);
    if (mask_) XFreePixmap(display_, mask_);
    gc_ = mask_gc_ = nullptr;
    mask_ = 0;
    // Exposure events are switched off first, so that taking the window down adds only structure
    // events.
    XSelectInput(display_, window_, StructureNotifyMask);
    XUnmapWindow(display_, window_);
    XSync(display_, False);
    XDestroyWindow(display_, window_);
    if (colormap_) XFreeColormap(display_, colormap_);
    colormap_ = 0;
    window_ = 0;
    mapped_ = false;
    // Waits until the server has handled the destruction, so that its last events are in the queue
    // when drop_events empties it.
    XSync(display_, False);
    drop_events();
}

void whiteboard_driver_imp::drop_events() {
    // Exposure and structure events are not used; they must not pile up.
    while (XPending(display_)) {
        XEvent event;
        XNextEvent(display_, &event);
    }
}

bool whiteboard_driver_imp::drawable(const char* what) {
    if (lnx_debug()) TARQ_LOG(wb_log, "%1%", std::string(what));
    // Every drawing step passes through this test; the text in what serves the debug log only.
    if (visible_ && window_) return true;
    if (lnx_debug()) TARQ_LOG(wb_log, "calling wb operations when not visible. this is a bug.");
    return false;
}

void whiteboard_driver_imp::replay() {
    TARQ_CHECK_ON(queue_.pair());
    if (rendering_) return;
    tarq::lock_guard guard(op_lock_);
    if (ops_.empty()) return;
    x_error_trap trap(display_);
    drop_events();
    const bool drawing = drawable("prepare_impl");
    // Set and cleared under the same test. Windows come and go on this queue too, so both tests
    // agree within one replay and the flag does not stay set.
    if (drawing) rendering_ = true;
    // The batch is taken out first, so records that cannot be drawn are dropped instead of being
    // tried again at the next tick.
    const std::vector<draw_op> ops = std::move(ops_);
    ops_.clear();
    for (const draw_op& op : ops) {
        switch (op.kind) {
        case draw_op::line:
            line_impl(op);
            break;
        case draw_op::pointer:
            pointer_impl(op);
            break;
        case draw_op::clear:
            clear_impl();
            break;
        }
    }
    if (drawable("finalize_impl")) {
        // The marks drawn into the mask become visible only here, all at once. An ARGB window was
        // already painted directly.
        if (!window_argb_)
            XShapeCombineMask(display_, window_, ShapeBounding, 0, 0, mask_, ShapeSet);
        rendering_ = false;
    }
    // Remapped so that the new shape shows at once; a hidden window stays
    // hidden, and under a compositing manager (which follows shape changes
    // itself) a remapped window is not painted again: the marks would vanish.
    if (!window_argb_ && window_ && mapped_ && !compositor_running()) {
        XUnmapWindow(display_, window_);
        XMapWindow(display_, window_);
    }
    XFlush(display_);
}

void whiteboard_driver_imp::clear_impl() {
    if (!drawable("clear_impl")) return;
    if (window_argb_) {
        // Fills the window with its background pixel 0, which is transparent.
        XClearWindow(display_, window_);
        return;
    }
    XSetForeground(display_, mask_gc_, 0);
    XFillRectangle(display_, mask_, mask_gc_, 0, 0, static_cast<unsigned>(screen_.w),
                   static_cast<unsigned>(screen_.h));
    // The GC is shared with the line and marker drawing, which set bits, so the foreground goes
    // back to 1 after the erasing fill.
    XSetForeground(display_, mask_gc_, 1);
    // With the flag on, a tiny mark in the top left corner keeps the mask from being completely
    // empty after a clear.
    if (flags::clear_last_line.enabled()) XDrawLine(display_, mask_, mask_gc_, 0, 0, 0, 1);
}

void whiteboard_driver_imp::line_impl(const draw_op& op) {
    if (lnx_debug()) TARQ_LOG(wb_log, "line (%1%, %2%) (%3%, %4%)", op.a, op.b, op.c, op.d);
    if (!drawable("line_impl")) return;
    if (window_argb_) {
        XDrawLine(display_, window_, gc_, op.a, op.b, op.c, op.d);
    } else {
        XSetForeground(display_, mask_gc_, 1);
        XDrawLine(display_, mask_, mask_gc_, op.a, op.b, op.c, op.d);
    }
}

void whiteboard_driver_imp::cross(Drawable target, GC gc, int32_t x, int32_t y) {
    // For a marker at (100, 50) the arms run from (90, 50) to (110, 50) and from (100, 40) to
    // (100, 60).
    XDrawLine(display_, target, gc, x - cross_arm, y, x + cross_arm, y);
    XDrawLine(display_, target, gc, x, y - cross_arm, x, y + cross_arm);
}

void whiteboard_driver_imp::pointer_impl(const draw_op& op) {
    if (!drawable("pointer_impl")) return;
    if (!window_argb_) {
        XSetForeground(display_, mask_gc_, 1);
        cross(mask_, mask_gc_, op.a, op.b);
        return;
    }
    // Without an image the marker is the legacy cross.
    if (!ensure_pointer_picture()) {
        cross(window_, gc_, op.a, op.b);
        return;
    }
    const Picture target = XRenderCreatePicture(
        display_, window_, XRenderFindVisualFormat(display_, visual_info_.visual), 0, nullptr);
    // The image's top left corner lands on the marker's point, whereas the cross is centred on it.
    // PictOpOver blends by the image's own alpha, so no separate mask is given.
    XRenderComposite(display_, PictOpOver, pointer_picture_, None, target, 0, 0, 0, 0, op.a, op.b,
                     static_cast<unsigned>(pointer_image_->width),
                     static_cast<unsigned>(pointer_image_->height));
    XRenderFreePicture(display_, target);
}

bool whiteboard_driver_imp::ensure_pointer_picture() {
    // Built once and reused for later markers, until a new image arrives or the window is
    // destroyed.
    if (pointer_picture_) return true;
    if (!pointer_image_) return false;
    const auto w = static_cast<unsigned>(pointer_image_->width),
               h = static_cast<unsigned>(pointer_image_->height);
    // The XImage only points at the bytes of pointer_image_; a bytes-per-line of 0 lets Xlib work
    // it out from the width and the 32-bit padding.
    XImage* image =
        XCreateImage(display_, visual_info_.visual, 32, ZPixmap, 0,
                     reinterpret_cast<char*>(pointer_image_->bytes.data()), w, h, 32, 0);
    if (!image) return false;
    pointer_pixmap_ = XCreatePixmap(display_, window_, w, h, 32);
    GC gc = XCreateGC(display_, pointer_pixmap_, 0, nullptr);
    XPutImage(display_, pointer_pixmap_, gc, image, 0, 0, 0, 0, w, h);
    XFreeGC(display_, gc);
    image->data = nullptr; // the pixels stay ours
    XDestroyImage(image);
    pointer_picture_ =
        XRenderCreatePicture(display_, pointer_pixmap_,
                             XRenderFindStandardFormat(display_, PictStandardARGB32), 0, nullptr);
    return true;
}

void whiteboard_driver_imp::free_pointer_picture() {
    if (pointer_picture_) XRenderFreePicture(display_, pointer_picture_);
    if (pointer_pixmap_) XFreePixmap(display_, pointer_pixmap_);
    // Zeroed handles make a repeated call harmless and tell ensure_pointer_picture to build the
    // picture again.
    pointer_picture_ = 0;
    pointer_pixmap_ = 0;
}

} // namespace vask_linux
