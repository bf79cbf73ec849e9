/*
 * Moves selection data through window properties, for the asking and the answering side.
 * take_property fetches a property into an x_property and removes it from the window, and atom()
 * then picks single values out of it. To answer, answer_property picks the property,
 * max_property_bytes bounds what one request may store, and send_selection_notify reports the
 * outcome. No state is kept between calls.
 */
#include "linux/x_selection.h"

#include <cstring>
#include <memory>

namespace vask_linux {

namespace {

// Header of a ChangeProperty request, with the BIG-REQUESTS length word.
constexpr std::size_t change_property_header = 28;

struct x_free {
    void operator()(unsigned char* p) const { XFree(p); }
};

} // namespace

// An index past the end gives 0, which is None: with 8-byte longs, 16 bytes hold items 0 and 1,
// and i = 2 would need 24.
Atom x_property::atom(unsigned long i) const {
    long value = 0;
    if ((i + 1) * sizeof value <= bytes.size())
        std::memcpy(&value, bytes.data() + i * sizeof value, sizeof value);
    return static_cast<Atom>(value);
}

bool take_property(Display* display, Window window, Atom property, std::size_t max_bytes,
                   x_property& value) {
    // The length is counted in 4-byte units and rounded up: a limit of 5 bytes asks for 2 units,
    // so 7 bytes would still be read whole.
    const long max_longs = static_cast<long>((max_bytes + 3) / 4);
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* raw = nullptr;
    const int status = XGetWindowProperty(display, window, property, 0, max_longs, True,
                                          AnyPropertyType, &type, &format, &items, &after, &raw);
    std::unique_ptr<unsigned char, x_free> data(raw);
    if (status != Success) return false;
    const std::size_t unit = format == 8    ? 1
                             : format == 16 ? sizeof(short)
                             : format == 32 ? sizeof(long)
                                            : 0;
    if (after != 0 || (type != None && (unit == 0 || (items != 0 && !data)))) {
        // Xlib deletes only a property read to its end.
        XDeleteProperty(display, window, property);
        return false;
    }
    value.type = type;
    value.format = format;
    value.items = type != None ? items : 0;
    value.bytes.clear();
    if (value.items != 0)
        value.bytes.assign(reinterpret_cast<const char*>(data.get()), value.items * unit);
    // Catches the up to 3 bytes that the rounding let through. Format 32 is exempt, since its
    // longs can take more room here than in the server.
    return value.format != 8 || value.bytes.size() <= max_bytes;
}

std::size_t max_property_bytes(Display* display) {
    // 0 means the server lacks BIG-REQUESTS. Sizes are in 4-byte words: 65535 words give 262140
    // bytes, less the header 262112.
    long words = XExtendedMaxRequestSize(display);
    if (words == 0) words = XMaxRequestSize(display);
    const std::size_t bytes = static_cast<std::size_t>(words) * 4;
    return bytes > change_property_header ? bytes - change_property_header : 0;
}

Atom answer_property(const XSelectionRequestEvent& request) {
    return request.property != None ? request.property : request.target;
}

void send_selection_notify(Display* display, const XSelectionRequestEvent& request, Atom property) {
    XEvent event{};
    XSelectionEvent& reply = event.xselection;
    reply.type = SelectionNotify;
    reply.display = request.display;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.property = property;
    reply.time = request.time;
    XSendEvent(display, request.requestor, False, 0, &event);
}

} // namespace vask_linux
