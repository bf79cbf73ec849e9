// vask::encoder_settings: the settings record the desktop-sharing plug-in
// fills and hands to the encoder and its driver (copied by value), with the
// name tables of its option values.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "codec/server/driver_settings.h"

namespace vask {

// Kinds of an allowed-application rule.
enum app_filter_kind : int32_t {
    filter_invalid = 0,
    filter_desktop = 1,
    filter_path = 2,
    filter_class = 3,
    filter_title = 4,
    filter_style = 5,
    filter_ex_style = 6,
};

// A tree of allowed-application rules. The plug-in's rule kinds are allow 0,
// deny 1, and 2, or 3 (over the children) and check 4, which tests the window
// property `check` (an app_filter_kind) against `value`.
struct filter_rule {
    int32_t kind = filter_invalid;
    int32_t check = filter_invalid;
    std::string value;
    std::vector<filter_rule> children;
};

// A forbidden key: `key` while every key of `down` is held ("filter_keys"
// members "key", "down", "switch").
struct key_filter_rule {
    uint32_t key = 0;
    std::map<int32_t, int32_t> down;
    bool switch_app = false;
};

// The driver's part (selection and control switches) is the base, which
// the encoder hands to its driver.
struct encoder_settings : driver_settings {
    bool accept_whiteboard = false;
    bool disable_background = true;
    bool disable_effects = true;
    bool disable_font_smoothing = false;
    bool disable_aero = true;
    bool disable_hwacc = false;
    bool disable_win8 = false;
    bool disable_alpha = false;
    bool disable_mag = false;
    bool use_win95power = true;
    bool disable_local = false;
    bool connected = true; // the plug-in's connection is up
    int32_t whiteboard_timeout = 10;
    std::string whiteboard_file;
    std::string black_screen_text; // non-empty: black screen requested
    int32_t black_timeout = 10;
    int32_t capture_method = 0;
    filter_rule app_filter;
    std::vector<key_filter_rule> key_filters;

    // Makes every field that the encoder compares when it applies settings
    // differ from any real value, so that the first settings apply in full.
    void invalidate();
    // While true the local user counts as inactive without asking the driver.
    bool local_input_locked() const {
        return connected && (disable_local || !black_screen_text.empty());
    }
};

// Unknown names give 0 ("invalid").
int32_t app_filter_kind_from_string(const std::string& text);

} // namespace vask
