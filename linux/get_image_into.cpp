/*
 * Sends a GetImage request by hand and reads the pixels straight into the caller's buffer, where
 * XGetImage would allocate a new image. The display stays locked from the request until its whole
 * reply is consumed, so no other thread's traffic can come between.
 */
#include "linux/get_image_into.h"

#include <X11/Xlibint.h>

#include <cstddef>

namespace vask_linux {

bool get_image_into(Display* dpy, Drawable drawable, XImage* image, int x, int y) {
    if (!image || !image->data || image->bytes_per_line <= 0 || image->height <= 0) return false;
    const std::size_t capacity =
        static_cast<std::size_t>(image->bytes_per_line) * static_cast<std::size_t>(image->height);
    bool filled = false;
    // GetReq expects the connection to be called dpy.
    LockDisplay(dpy);
    xGetImageReq* req = nullptr;
    GetReq(GetImage, req);
    req->format = ZPixmap;
    req->drawable = drawable;
    req->x = static_cast<INT16>(x);
    req->y = static_cast<INT16>(y);
    req->width = static_cast<CARD16>(image->width);
    req->height = static_cast<CARD16>(image->height);
    req->planeMask = 0xffffffffu;
    xGetImageReply reply;
    // Zero extra words and xFalse leave the pixel data unread for the code below. The length
    // counts 4-byte units: 1000 means 4000 bytes, which exactly fills 10 rows of 400.
    if (_XReply(dpy, reinterpret_cast<xReply*>(&reply), 0, xFalse) && reply.length != 0) {
        const std::size_t length = static_cast<std::size_t>(reply.length) * 4;
        const std::size_t fits = length < capacity ? length : capacity;
        // Exactly the bytes that fit, unpadded; the rest is eaten below.
        _XRead(dpy, image->data, static_cast<long>(fits));
        if (length > fits) _XEatData(dpy, static_cast<unsigned long>(length - fits));
        filled = length == capacity;
    }
    UnlockDisplay(dpy);
    SyncHandle();
    return filled;
}

} // namespace vask_linux
