/*
 * Turns named text settings into typed fields of the encoder's settings record and back into the
 * object published on the stream node. One table ties each name to a way of reading and a target
 * field. parse and store are separate steps: parse checks the text without touching the record,
 * and store writes the result and tells whether anything changed. The caller guards the record, as
 * no lock is taken here.
 */
#include "desktop_plugin/stream/stream_settings.h"

#include <cstdio>
#include <sstream>
#include <string_view>

#include "codec/common/setting_names.h"
#include "foundation/json/zarnjson.h"
#include "foundation/log/log.h"
#include "foundation/text/strings.h"

namespace desktop::stream_settings {

namespace {

using vask::encoder_settings;
using vask::select_region_t;

constexpr tarq::log_ctx runner_log("stream_runner");

// The region's coordinates fit a signed 16-bit value without its lowest one;
// sizes fit the same positive range.
constexpr int region_pos_limit = 32767;
constexpr unsigned region_size_limit = 32767;

// Each kind fixes both how the text is read and which type parse produces from it.
enum class reading { exact_true, integer, capture_method, wide_integer, text, region };

using field = std::variant<bool encoder_settings::*, int32_t encoder_settings::*,
                           uint64_t encoder_settings::*, std::string encoder_settings::*,
                           select_region_t encoder_settings::*>;

// The two parts have to agree: read decides the type that parse yields and target the type that
// store expects. On a mismatch store writes nothing and returns false.
struct named_setting {
    std::string_view name;
    reading read;
    field target;
};

// The outside name and the field may differ, as with "desktop_driver" and capture_method. A new
// bool row is published by options_object without further work, while a row of another type needs
// its own line there.
const named_setting settings_table[] = {
    {"control_keyboard", reading::exact_true, &encoder_settings::control_keyboard},
    {"control_mouse", reading::exact_true, &encoder_settings::control_mouse},
    {"control_clipboard", reading::exact_true, &encoder_settings::control_clipboard},
    {"accept_whiteboard", reading::exact_true, &encoder_settings::accept_whiteboard},
    {"clipboard_notify", reading::exact_true, &encoder_settings::clipboard_notify},
    {"clipboard_accept", reading::exact_true, &encoder_settings::clipboard_accept},
    {"disable_background", reading::exact_true, &encoder_settings::disable_background},
    {"disable_effects", reading::exact_true, &encoder_settings::disable_effects},
    {"disable_font_smoothing", reading::exact_true, &encoder_settings::disable_font_smoothing},
    {"disable_aero", reading::exact_true, &encoder_settings::disable_aero},
    {"disable_hwacc", reading::exact_true, &encoder_settings::disable_hwacc},
    {"disable_win8", reading::exact_true, &encoder_settings::disable_win8},
    {"disable_mag", reading::exact_true, &encoder_settings::disable_mag},
    {"disable_alpha", reading::exact_true, &encoder_settings::disable_alpha},
    {"disable_local", reading::exact_true, &encoder_settings::disable_local},
    {"use_win95power", reading::exact_true, &encoder_settings::use_win95power},
    {"desktop_driver", reading::capture_method, &encoder_settings::capture_method},
    {"whiteboard_timeout", reading::integer, &encoder_settings::whiteboard_timeout},
    {"select_monitor", reading::integer, &encoder_settings::select_monitor},
    {"black_timeout", reading::integer, &encoder_settings::black_timeout},
    {"select_window", reading::wide_integer, &encoder_settings::select_window},
    {"whiteboard_file", reading::text, &encoder_settings::whiteboard_file},
    {"black_screen", reading::text, &encoder_settings::black_screen_text},
    {"select_region", reading::region, &encoder_settings::select_region},
};

// The result points into the static table, so it stays valid for the whole run. An unknown name
// gives null.
const named_setting* find_setting(const std::string& name) {
    for (const named_setting& s : settings_table)
        if (s.name == name) return &s;
    return nullptr;
}

// A window handle as a text stream reads it: leading digits, 0 without any.
uint64_t read_window(const std::string& text) {
    std::istringstream in(text);
    int64_t v = 0;
    // "12ab" gives 12 and "ab" gives 0. A number too large for 64 bits also fails, and the reset
    // replaces the limit value the stream leaves behind. A negative number wraps in the cast
    // below.
    if (!(in >> v)) v = 0;
    return static_cast<uint64_t>(v);
}

// The output is written only after all checks pass, so a refused text leaves it untouched.
bool read_region(const std::string& text, select_region_t& out) {
    int x = 0, y = 0;
    unsigned w = 0, h = 0;
    // All four numbers must be found in this order: "x=-10&y=0&w=800&h=600" reads 4 and goes on,
    // while "x=1&y=2&w=3" reads 3 and is refused.
    if (std::sscanf(text.c_str(), "x=%d&y=%d&w=%u&h=%u", &x, &y, &w, &h) != 4) {
        TARQ_LOG(runner_log, "invalid format %1%", text);
        return false;
    }
    // Both ends are treated alike, so -32767 is accepted and -32768 refused.
    if (x < -region_pos_limit || x > region_pos_limit || y < -region_pos_limit ||
        y > region_pos_limit) {
        TARQ_LOG(runner_log, "invalid format %1% - pos", text);
        return false;
    }
    // A negative size is caught here too: -1 read as unsigned becomes a huge number, far above the
    // limit.
    if (w > region_size_limit || h > region_size_limit) {
        TARQ_LOG(runner_log, "invalid format %1% - size", text);
        return false;
    }
    // The limits above make these narrowing casts exact.
    out = {static_cast<int16_t>(x), static_cast<int16_t>(y), static_cast<uint16_t>(w),
           static_cast<uint16_t>(h)};
    return true;
}

template <class T> bool assign(T& stored, const T& next) {
    // Compared before the overwrite, since the answer decides whether the caller marks its
    // settings dirty.
    const bool changed = !(stored == next);
    stored = next;
    return changed;
}

} // namespace

bool is_setting(const std::string& name) {
    return find_setting(name) != nullptr;
}

// Unknown means no such name, and refused means a region that did not pass its checks; out is
// unchanged in both cases.
parse_result parse(const std::string& name, const std::string& text, value& out) {
    const named_setting* s = find_setting(name);
    if (!s) return parse_result::unknown;
    switch (s->read) {
    case reading::exact_true:
        // Any text other than "true" reads as false and still counts as parsed, so "1" or "TRUE"
        // switches a setting off.
        out = text == "true";
        break;
    case reading::integer:
        out = static_cast<int32_t>(tarq::parse_int(text));
        break;
    case reading::capture_method:
        out = vask::capture_method_from_string(text);
        break;
    case reading::wide_integer:
        out = read_window(text);
        break;
    case reading::text:
        out = text;
        break;
    case reading::region: {
        select_region_t r;
        if (!read_region(text, r)) return parse_result::refused;
        out = r;
        break;
    }
    }
    return parse_result::parsed;
}

bool store(encoder_settings& settings, const std::string& name, const value& v) {
    const named_setting* s = find_setting(name);
    if (!s) return false;
    // The visit supplies the member pointer with its real type, and the value is used only if it
    // holds that same type. False therefore covers an unknown name, a wrong type and an unchanged
    // value.
    return std::visit(
        [&](auto member) {
            using T = std::remove_reference_t<decltype(settings.*member)>;
            const T* next = std::get_if<T>(&v);
            return next && assign(settings.*member, *next);
        },
        s->target);
}

// Writes the form that read_region accepts, so a region of 800 by 600 at the origin gives
// "x=0&y=0&w=800&h=600" and reads back the same.
std::string region_text(const select_region_t& r) {
    return "x=" + std::to_string(r.x) + "&y=" + std::to_string(r.y) + "&w=" + std::to_string(r.w) +
           "&h=" + std::to_string(r.h);
}

zarnjson::element options_object(const encoder_settings& s) {
    zarnjson::element out;
    auto& m = out.make_object();
    for (const named_setting& n : settings_table) {
        // get_if gives null for every row that is not a bool. Those fields are written one by one
        // below, some of them in another form.
        if (auto* flag = std::get_if<bool encoder_settings::*>(&n.target))
            m[std::string(n.name)].make_number() = (s.**flag) ? 1 : 0;
    }
    m["desktop_driver"].make_string() = vask::capture_method_to_string(s.capture_method);
    // Publishes only whether a text is set, not the text itself.
    m["black_screen"].make_number() = s.black_screen_text.empty() ? 0 : 1;
    m["black_timeout"].make_number() = s.black_timeout;
    m["select_monitor"].make_number() = s.select_monitor;
    // Undoes the cast in read_window, so a handle given as -1 is also shown as -1.
    m["select_window"].make_number() = static_cast<int64_t>(s.select_window);
    m["whiteboard_timeout"].make_number() = s.whiteboard_timeout;
    m["select_region"].make_string() = region_text(s.select_region);
    m["whiteboard_file"].make_string() = s.whiteboard_file;
    return out;
}

// Zero in the monitor, the window and all of the region stands for no selection. Monitor 1 alone
// is enough for true, and encoder_options then sets "region_" on the node.
bool selects_part(const encoder_settings& s) {
    return s.select_monitor != 0 || s.select_window != 0 || !(s.select_region == select_region_t{});
}

} // namespace desktop::stream_settings
