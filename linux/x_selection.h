// Pieces of the ICCCM selection protocol that both X clipboard drivers use.
#pragma once

#include <X11/Xlib.h>

#include <cstddef>
#include <string>

namespace vask_linux {

// A window property as read: items of the format's client size (format 32
// items are longs, as Xlib hands them out).
struct x_property {
    Atom type = 0; // None: the property does not exist
    int format = 0;
    unsigned long items = 0;
    std::string bytes;

    Atom atom(unsigned long i) const;
};

// Reads and deletes a property of at most max_bytes. False when the read
// fails or the property is larger; a larger one is deleted all the same.
bool take_property(Display* display, Window window, Atom property, std::size_t max_bytes,
                   x_property& value);

// The most text one ChangeProperty request can carry on this connection.
std::size_t max_property_bytes(Display* display);

// Where the answer to a request goes: obsolete clients name no property and
// get the target as one.
Atom answer_property(const XSelectionRequestEvent& request);

// Tells the requestor the outcome; None refuses the conversion (ICCCM).
void send_selection_notify(Display* display, const XSelectionRequestEvent& request, Atom property);

} // namespace vask_linux
