/*
 * Chooses between the xkb handler and the two handlers on the core keymap; the xkb flag is tested
 * first, so watched_keyboard matters only when it is off.
 */
#include "linux/keyboard_handler.h"

#include "linux/flags.h"
#include "linux/legacy_keyboard_handler.h"
#include "linux/xkb.h"

namespace vask_linux {

namespace {

tarq::refc_obj<linux_keyboard_handler> open_xkb(XDG::IXDGStreamer* streamer) {
    tarq::refc_obj<xkb> handler(new xkb(streamer));
    handler->open();
    return handler;
}

} // namespace

tarq::refc_obj<linux_keyboard_handler> alloc_keyboard_handler(desktop_conf& conf) {
    // A null streamer: this handler has no Wayland session to send keys to.
    if (flags::xkb_keyboard.enabled()) return open_xkb(nullptr);
    return alloc_legacy_keyboard_handler(conf);
}

tarq::refc_obj<linux_keyboard_handler> alloc_legacy_keyboard_handler(desktop_conf&) {
    return flags::watched_keyboard.enabled() ? alloc_keyboard_handler_imp()
                                             : alloc_deprecated_keyboard_handler_imp();
}

// No flag is consulted, since the legacy factories take no streamer.
tarq::refc_obj<linux_keyboard_handler> alloc_wayland_keyboard_handler(XDG::IXDGStreamer* streamer) {
    return open_xkb(streamer);
}

} // namespace vask_linux
