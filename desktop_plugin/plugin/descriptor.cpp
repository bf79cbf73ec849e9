/*
 * Builds the descriptor as a tree of values and serialises it once for the host. The small helpers
 * make texts, objects and arrays; the setting and permission helpers fill in the fields common to
 * their kind and then add the extras. descriptor_tree joins the branches under one root, and
 * descriptor pushes that tree into a packet and returns the same bytes on each later call.
 */
#include "desktop_plugin/plugin/descriptor.h"

#include <initializer_list>
#include <string>
#include <utility>

#include "foundation/io/netbuf.h"
#include "foundation/json/zarnjson.h"

namespace plugin {
// The literal has static storage, so the pointer stays valid without an owner. descriptor_tree
// puts the same text into the info branch.
const char* release_date() {
    return "2024-10-02";
}
} // namespace plugin

namespace desktop {

namespace {

using zarnjson::element;
using members = std::initializer_list<std::pair<const char*, element>>;

// Every leaf of the tree is made here, which is why switches and order numbers are texts such as
// "true" and "38" rather than booleans and numbers.
element text(const char* s) {
    element e;
    e.make_string() = s;
    return e;
}

// make_object runs before the loop, so an empty list still gives an object and not a null value. A
// key listed twice keeps its last value.
element object(members m) {
    element e;
    auto& o = e.make_object();
    for (const auto& [key, value] : m)
        o[key] = value;
    return e;
}

// Items keep the order in which they are written, and an empty list still gives an array.
element array(std::initializer_list<element> items) {
    element e;
    auto& a = e.make_array();
    for (const auto& item : items)
        a.push_back(item);
    return e;
}

// The key is passed on as written and need not match the setting's own name: view_quality uses
// "color".
element on_connect(const char* key) {
    return object({{"on", text("connect")}, {"key", text(key)}});
}

// The extras go in after the common fields, so an extra named "default" or "text" would replace
// the one set here. The second make_object call relies on getting the members already filled in,
// not a fresh object.
element setting(const char* type, const char* label, const char* tag, const char* order,
                const char* dflt, members extra = {}) {
    element e = object({{"type", text(type)},
                        {"text", text(label)},
                        {"tag", text(tag)},
                        {"order", text(order)},
                        {"default", text(dflt)}});
    for (const auto& [key, value] : extra)
        e.make_object()[key] = value;
    return e;
}

// Permissions start out as "true" unless an extra replaces the default; the extras otherwise add
// the "cmd" member.
element permission(const char* label, members extra = {}) {
    element e =
        object({{"type", text("permission")}, {"text", text(label)}, {"default", text("true")}});
    for (const auto& [key, value] : extra)
        e.make_object()[key] = value;
    return e;
}

// Has the shape of on_connect plus a "neq" member. The key is again independent of the
// permission's name: stream_control passes "control".
element permission_cmd(const char* key) {
    return object({{"on", text("connect")}, {"key", text(key)}, {"neq", text("disable")}});
}

constexpr const char* sharing = "Desktop Sharing";

} // namespace

// Each call builds a new tree, and descriptor keeps only its serialised form. The features_root
// text stands both in the info branch and at the root, so a change must be made in both places to
// keep them equal.
element descriptor_tree() {
    element info = object({{"name", text("desktop")},
                           {"visible_name", text("Desktop Control")},
                           {"version", text("4.4.2332.46")},
                           {"release", text(plugin::release_date())},
                           {"build", text("screenrelay linux x86_64")},
                           {"interface", text("126")},
                           {"features_root", text("pelmora_v2")}});
    // schema_edits.cpp reaches view_quality and direct_keys, with their "values", "default" and
    // "text" members, through dotted paths in the host's state, so renaming one here means
    // changing the path there. The default of view_quality has to be one of the ids in its values.
    // A "cmd" may be one object or an array of them, as leave_background shows with its two keys.
    element settings = object({
        {"view_quality",
         setting("text",
                 "Choose stream quality. Users with low broadband speeds are recommended to use "
                 "speed optimized",
                 sharing, "1", "64k",
                 {{"cmd", on_connect("color")},
                  {"values",
                   array({object({{"id", text("high_speed")}, {"text", text("Speed Optimized")}}),
                          object({{"id", text("64k")}, {"text", text("Quality Optimized")}})})}})},
        {"leave_background",
         setting(
             "boolean", "Leave background while sharing this desktop", sharing, "3", "false",
             {{"cmd", array({on_connect("leave_background"), on_connect("leavebackground")})}})},
        {"leave_effects", setting("boolean", "Leave desktop effects while sharing this desktop",
                                  sharing, "4", "false", {{"cmd", on_connect("leave_effects")}})},
        {"lock_no_net", setting("boolean", "Lock computer when network connection is lost", sharing,
                                "8", "false", {{"cmd", on_connect("lock_no_net")}})},
        {"clipboard_view",
         setting("boolean", "Enable clipboard by default when viewing remote desktop",
                 "On Session Start", "11", "true")},
        {"direct_keys",
         setting("text",
                 "Keyboard combinations that are not translated to UNICODE locally can be defined "
                 "in this setting. "
                 "Define a keyboard combination group as X11 key ids, separated with \"+\". An X11 "
                 "key id must be in "
                 "hex format, prefixed with \"0x\". On Windows you can use virtual key ids, where "
                 "the id is prefixed "
                 "with \"VK_\". For example, defining \"VK_CTRL+VK_ALT+VK_W\" as a key combination "
                 "would prevent the "
                 "keyboard shortcut CTRL+ALT+W from typing \"|\" character on the remote computer.",
                 "Keyboard", "21", "",
                 {{"example", text("VK_A+VK_CTRL+VK_ALT,VK_U+VK_CTRL+VK_ALT")}})},
        {"optimize_resolution",
         setting("boolean", "Optimize resolution based on first local monitor",
                 "Optimize Resolution", "38", "false",
                 {{"cmd", object({{"on", text("connect")}})},
                  {"flag", text("2022-10-24 PELMORA-6145 change remote resolution v4")}})},
    });
    // Three of the permissions have no "cmd" member; stream_control and clipboard add one through
    // permission_cmd.
    element features = object({
        {"view", permission("Remote desktop viewing is enabled")},
        {"view_control", permission("Remote desktop control is enabled")},
        {"stream", permission("Desktop streaming is enabled")},
        {"stream_control",
         permission("Desktop stream control is enabled", {{"cmd", permission_cmd("control")}})},
        {"clipboard", permission("Using clipboard while viewing or streaming desktop is enabled",
                                 {{"cmd", permission_cmd("clipboard")}})},
    });
    return object({{"info", info},
                   {"features_root", text("pelmora_v2")},
                   {"settings", settings},
                   {"features", features}});
}

// The static initialiser runs once even if threads race to the first call, and runs again on the
// next call if it threw. A null length is accepted, but the caller then learns only where the
// bytes start.
const uint8_t* descriptor(uint32_t* length) {
    // Built once; the bytes stay for the life of the process.
    static const std::string* bytes = [] {
        netbuf packet;
        descriptor_tree().push(packet);
        // A string made with new and never deleted has no destructor run at exit, so the pointer
        // given to the host outlasts the destruction of other statics.
        return new std::string(packet.to_string());
    }();
    if (length) *length = static_cast<uint32_t>(bytes->size());
    return reinterpret_cast<const uint8_t*>(bytes->data());
}

} // namespace desktop
