#include "linux/linux_x11_driver.h"

#include <X11/Xutil.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "codec/common/debug.h"
#include "codec/common/region.h"
#include "foundation/base/clock.h"
#include "foundation/log/log.h"
#include "foundation/task/sequence_checker.h"
#include "linux/flags.h"
#include "linux/get_image_into.h"
#include "linux/x_error_trap.h"
#include "linux/x_io_error.h"

namespace vask_linux {

namespace {

constexpr tarq::log_ctx driver_log("linux_driver");

constexpr int64_t reread_ms = 3000;
// Only this user may read the screen through the segment.
constexpr int shm_mode = 0600;

bool lnx() {
    return vask::debug_on(vask::debug_lnx);
}

// How a pixel of a true-colour image other than 32-bit 8:8:8 becomes one.
struct channel_layout {
    uint32_t shift = 0;
    uint32_t bits = 0;

    static channel_layout of(unsigned long mask) {
        const uint32_t m = static_cast<uint32_t>(mask);
        if (m == 0) return {};
        const uint32_t shift = static_cast<uint32_t>(std::countr_zero(m));
        return {shift, static_cast<uint32_t>(std::popcount(m >> shift))};
    }
    uint32_t to8(uint32_t pixel) const {
        const uint32_t max = (1u << bits) - 1;
        const uint32_t c = (pixel >> shift) & max;
        return bits >= 8 ? c >> (bits - 8) : (c * 255 + max / 2) / max;
    }
};

// 16 or 32 bits per pixel, least significant byte first, each channel a
// contiguous mask of 1 to 16 bits.
bool convertible(const XImage& image) {
    if (image.byte_order != LSBFirst || (image.bits_per_pixel != 16 && image.bits_per_pixel != 32))
        return false;
    for (unsigned long mask : {image.red_mask, image.green_mask, image.blue_mask}) {
        const uint32_t m = static_cast<uint32_t>(mask);
        if (m == 0 || mask > 0xffffffffu) return false;
        const uint32_t run = m >> std::countr_zero(m);
        if ((run & (run + 1)) != 0 || std::popcount(run) > 16) return false;
    }
    return true;
}

void convert_row(const XImage& image, const uint8_t* src, uint8_t* dst, int32_t n) {
    const channel_layout r = channel_layout::of(image.red_mask),
                         g = channel_layout::of(image.green_mask),
                         b = channel_layout::of(image.blue_mask);
    const int bytes = image.bits_per_pixel / 8;
    for (int32_t i = 0; i < n; ++i) {
        uint32_t v = 0;
        std::memcpy(&v, src + i * bytes, static_cast<std::size_t>(bytes));
        const uint32_t out = r.to8(v) << 16 | g.to8(v) << 8 | b.to8(v);
        std::memcpy(dst + i * 4, &out, 4);
    }
}

// The size of a root window as the server has it now; 0 x 0 when unknown.
vask::Rect root_rect(Display* display, Window root) {
    Window root_return = 0;
    int x = 0, y = 0;
    unsigned int w = 0, h = 0, border = 0, depth = 0;
    x_error_trap trap(display);
    if (!XGetGeometry(display, root, &root_return, &x, &y, &w, &h, &border, &depth) ||
        trap.failed())
        return {0, 0, 0, 0};
    return {0, 0, static_cast<int32_t>(w), static_cast<int32_t>(h)};
}

} // namespace

linux_x11_driver::linux_x11_driver(const tarq::executor_pair& executor_pair)
    : linux_driver_base(executor_pair) {
    shm_info.shmid = -1;
    if (!conf.display) return;
    // Set to anything, also empty, it disables shared memory.
    use_shm = XShmQueryExtension(conf.display) && !std::getenv("VASK_USE_XIMAGE");
    TARQ_LOG(driver_log, "%1%using shm", use_shm ? "" : "not ");
    reconfigure();
}

linux_x11_driver::~linux_x11_driver() {
    tarq::current_executor_scope sole_owner(executor); // nothing else can reach the driver now
    TARQ_LOG(driver_log, "destructor called");
    // Always, not only with the linux2 flag on: an image left behind would
    // keep its memory and its segment.
    stop();
}

int linux_x11_driver::capture_screen() const {
    // A Xinerama screen number need not name an X screen.
    const int screen = conf.monitors.empty() ? -1 : conf.monitors.front().screen;
    return screen >= 0 && screen < ScreenCount(conf.display) ? screen : DefaultScreen(conf.display);
}

bool linux_x11_driver::native_format() const {
    return image && image->bits_per_pixel == 32 && image->byte_order == LSBFirst &&
           image->red_mask == 0xff0000 && image->green_mask == 0xff00 && image->blue_mask == 0xff;
}

int linux_x11_driver::setup_shm(XShmSegmentInfo& segment, Display* display, const vask::Rect& rect,
                                XImage*& out, std::size_t segment_bytes) {
    const int screen = DefaultScreen(display);
    if (lnx()) TARQ_LOG(driver_log, "setup_shm: scr %1% w:%2% h:%3%", screen, rect.w, rect.h);
    XImage* made =
        XShmCreateImage(display, DefaultVisual(display, screen),
                        static_cast<unsigned>(DefaultDepth(display, screen)), ZPixmap, nullptr,
                        &segment, static_cast<unsigned>(rect.w), static_cast<unsigned>(rect.h));
    if (!made) return -1;
    const std::size_t bytes =
        std::max(segment_bytes, static_cast<std::size_t>(made->bytes_per_line) *
                                    static_cast<std::size_t>(made->height));
    segment.shmid =
        made->bytes_per_line > 0 ? shmget(IPC_PRIVATE, bytes, IPC_CREAT | shm_mode) : -1;
    if (segment.shmid == -1) {
        TARQ_LOG(driver_log, "failed to get shared memory");
        XDestroyImage(made);
        return -1;
    }
    void* address = shmat(segment.shmid, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
        TARQ_LOG(driver_log, "failed to get shared memory");
        shmctl(segment.shmid, IPC_RMID, nullptr);
        segment.shmid = -1;
        XDestroyImage(made);
        return -1;
    }
    segment.shmaddr = made->data = static_cast<char*>(address);
    segment.readOnly = False;
    bool attached;
    {
        x_error_trap trap(display);
        attached = XShmAttach(display, &segment) && !trap.failed();
    }
    // Attached or not, nobody else may find the segment, and it goes away
    // with the last detach, also when this process dies.
    shmctl(segment.shmid, IPC_RMID, nullptr);
    if (!attached) {
        TARQ_LOG(driver_log, "failed to attach to shared memory");
        shmdt(address);
        segment.shmaddr = nullptr;
        segment.shmid = -1;
        XDestroyImage(made);
        return -1;
    }
    out = made;
    return 0;
}

void linux_x11_driver::update_rgns() {
    TARQ_CHECK_ON(executor);
    if (image) {
        if (flags::improve_linux2.enabled()) return;
        // Without the linux2 flag a new image is made; the old one is released
        // first rather than leaked with its segment.
        stop();
    }
    if (!conf.display) return;
    const int screen = capture_screen();
    if (lnx())
        TARQ_LOG(driver_log, "update_rgns, id:%1%, w:%2% h:%3%", screen, capture_rect.w,
                 capture_rect.h);
    const Window root = RootWindow(conf.display, screen);

    // Only the part inside the root window can be read.
    image_rect = capture_rect;
    if (!vask::rect_clip(image_rect, root_rect(conf.display, root)) || image_rect.w == 0 ||
        image_rect.h == 0) {
        TARQ_LOG(driver_log, "capture area outside the root window");
        image_rect = {0, 0, 0, 0};
        return;
    }

    if (use_shm) {
        // Room for the frame's two buffers as well, when grabs may land in them.
        const bool frame_sized =
            frame && image_rect == vask::Rect{capture_rect.x, capture_rect.y, frame->frame_size.w,
                                              frame->frame_size.h};
        const std::size_t both_buffers = frame_sized ? 2 * frame->buffer_bytes() : 0;
        if (setup_shm(shm_info, conf.display, image_rect, image, both_buffers) != 0) {
            use_shm = false;
        } else {
            shm_mapping = std::shared_ptr<void>(shm_info.shmaddr, [](void* at) { shmdt(at); });
            // A new segment reads as zeros, as buffers of a new frame must.
            if (both_buffers && grabs_in_place(*frame))
                frame->place_buffers(reinterpret_cast<uint8_t*>(shm_info.shmaddr), shm_mapping);
        }
    }
    if (!image) {
        TARQ_LOG(driver_log, "falling back to XGetImage");
        x_error_trap trap(conf.display);
        image = XGetImage(conf.display, root, image_rect.x, image_rect.y,
                          static_cast<unsigned>(image_rect.w), static_cast<unsigned>(image_rect.h),
                          AllPlanes, ZPixmap);
        if (trap.failed() && image) {
            XDestroyImage(image);
            image = nullptr;
        }
        if (!image) TARQ_LOG(driver_log, "failed XGetImage");
    }
    if (image && !native_format() && !convertible(*image)) {
        TARQ_LOG(driver_log, "display format not supported: %1% bits per pixel, depth %2%",
                 image->bits_per_pixel, image->depth);
        format_refused = true;
        stop();
    }
}

void linux_x11_driver::stop() {
    TARQ_CHECK_ON(executor);
    if (!image) return;
    TARQ_LOG(driver_log, "stop");
    if (use_shm) {
        if (!display_lost(conf.display)) {
            x_error_trap trap(conf.display);
            XShmDetach(conf.display, &shm_info);
        }
        image->data = nullptr; // the segment's, unmapped with the last user
        XDestroyImage(image);
        shm_mapping.reset();
        shm_info.shmaddr = nullptr;
        shm_info.shmid = -1;
    } else {
        XDestroyImage(image);
    }
    image = nullptr;
}

void linux_x11_driver::open_device(const std::string& monitor) {
    TARQ_CHECK_ON(executor);
    if (monitor == selected_name) return;
    selected_name = monitor;
    TARQ_LOG(driver_log, "open_device %1%", monitor);
    stop();
    reconfigure();
}

bool linux_x11_driver::read_image(Window root, uint8_t* into) {
    bool ok;
    {
        x_error_trap trap(conf.display);
        // The shared-memory request finds the memory by its offset in the segment.
        char* const home = image->data;
        if (into) image->data = reinterpret_cast<char*>(into);
        ok = use_shm ? XShmGetImage(conf.display, root, image, image_rect.x, image_rect.y,
                                    AllPlanes) != 0
                     : get_image_into(conf.display, root, image, image_rect.x, image_rect.y);
        image->data = home;
        // Both requests wait for their reply.
        ok = !trap.failed_by_reply() && ok;
    }
    if (ok) return true;

    // A root window that shrank since the image was made is followed at
    // once, instead of giving up shared memory for it.
    const vask::Rect now = root_rect(conf.display, root);
    if (vask::rect_right(image_rect) > now.w || vask::rect_bottom(image_rect) > now.h) {
        TARQ_LOG(driver_log, "capture area left the root window");
        stop();
        last_reread = tarq::relative_time();
        reconfigure();
        return false;
    }
    if (!use_shm) {
        TARQ_LOG(driver_log, "failed to get image pixmap");
        return false;
    }
    TARQ_LOG(driver_log, "failed to get shm image. Need to reset.");
    stop();
    use_shm = false;
    update_rgns();
    return false;
}

bool linux_x11_driver::grabs_in_place(const linux_desktop_frame& f) const {
    if (!native_format() || image->bytes_per_line != f.stride() ||
        image_rect != vask::Rect{capture_rect.x, capture_rect.y, f.frame_size.w, f.frame_size.h})
        return false;
    if (!flags::improve_linux2.enabled() || !selected_name.empty()) return true;
    // The whole desktop is copied monitor by monitor, so only when the
    // monitors cover all of it is the image the same as the frame.
    vask::Region uncovered(image_rect);
    for (const monitor_info& m : conf.monitors)
        uncovered.subtract(vask::Region(m.rect));
    return !uncovered.has_rects();
}

void linux_x11_driver::copy_image(linux_desktop_frame& f) {
    uint8_t* dst = f.next();
    const int32_t stride = f.stride();
    const bool native = native_format();
    const int bytes = image->bits_per_pixel / 8;
    const vask::Rect frame_rect{capture_rect.x, capture_rect.y, f.frame_size.w, f.frame_size.h};
    auto copy_part = [&](vask::Rect part) {
        if (!vask::rect_clip(part, image_rect) || !vask::rect_clip(part, frame_rect) ||
            part.w == 0 || part.h == 0)
            return;
        const uint8_t* src =
            reinterpret_cast<const uint8_t*>(image->data) +
            static_cast<std::size_t>(part.y - image_rect.y) * image->bytes_per_line +
            static_cast<std::size_t>(part.x - image_rect.x) * bytes;
        uint8_t* out = dst + static_cast<std::size_t>(part.y - frame_rect.y) * stride +
                       static_cast<std::size_t>(part.x - frame_rect.x) * 4;
        for (int32_t row = 0; row < part.h; ++row, src += image->bytes_per_line, out += stride) {
            if (native)
                std::memcpy(out, src, static_cast<std::size_t>(part.w) * 4);
            else
                convert_row(*image, src, out, part.w);
        }
    };
    if (!flags::improve_linux2.enabled() || !selected_name.empty()) {
        if (native && image->bytes_per_line == stride && image_rect.x == frame_rect.x &&
            image_rect.y == frame_rect.y && image_rect.w == frame_rect.w &&
            image_rect.h <= frame_rect.h)
            std::memcpy(dst, image->data,
                        static_cast<std::size_t>(image->height) * image->bytes_per_line);
        else
            copy_part(image_rect);
        return;
    }
    // The whole desktop, monitor by monitor: what lies outside every monitor stays as cleared.
    for (const monitor_info& m : conf.monitors)
        copy_part(m.rect);
}

tarq::refc_obj<vask::desktop_frame> linux_x11_driver::grab(uint32_t, const vask::Rect&) {
    TARQ_CHECK_ON(executor);
    // Not a grab error: the stream ends and the peer is told.
    if (display_lost(conf.display)) throw tarq::exception("X server connection lost");
    if (!image) TARQ_LOG(driver_log, "tried to grab with null image, this is a bug.");
    if (flags::improve_linux2.enabled()) {
        const int64_t now = tarq::relative_time();
        if (now - last_reread > reread_ms) {
            last_reread = now;
            reconfigure();
        }
    }
    const tarq::refc_obj<linux_desktop_frame> current = frame.checked_copy();
    linux_desktop_frame& f = *current;
    f.reset();
    f.pos_changed = 0;
    f.shape_changed = 0;
    if (image && conf.display && use_shm && shm_mapping && f.buffer_keeper() == shm_mapping &&
        !grabs_in_place(f)) {
        // The image would write over the frame's buffers: a segment of its own.
        stop();
        update_rgns();
    }
    if (image && conf.display) {
        const bool in_place =
            grabs_in_place(f) && (!use_shm || (shm_mapping && f.buffer_keeper() == shm_mapping));
        if (read_image(RootWindow(conf.display, capture_screen()), in_place ? f.next() : nullptr) &&
            frame == current) {
            if (!in_place) copy_image(f);
            f.advance();
        }
    }
    update_cursor();
    if (clipboard) {
        vask::clipboard_tracker& tracker = *frame.get();
        tracker.changed = clipboard->get(tracker.text) ? 1 : 0;
    }
    return frame;
}

} // namespace vask_linux
