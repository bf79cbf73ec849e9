// The named settings of a shared stream: how each ioctl value is read into
// the encoder's settings record, and the record as the host sees it.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "codec/server/encoder_settings.h"

namespace zarnjson {
class element;
}

namespace desktop::stream_settings {

using value = std::variant<bool, int32_t, uint64_t, std::string, vask::select_region_t>;

enum class parse_result {
    unknown, // not a setting name
    refused, // a malformed value, logged; nothing is to be stored
    parsed,
};

bool is_setting(const std::string& name);
// Reads value as the setting name takes it; runs without the runner's lock.
[[nodiscard]] parse_result parse(const std::string& name, const std::string& text, value& out);
// Stores a parsed value; true when the record changed.
bool store(vask::encoder_settings& settings, const std::string& name, const value& v);

// "x=" x "&y=" y "&w=" w "&h=" h.
std::string region_text(const vask::select_region_t& r);
// The stream node's "options" object.
zarnjson::element options_object(const vask::encoder_settings& settings);
// Whether a part of the desktop is selected ("region_" is then written).
bool selects_part(const vask::encoder_settings& settings);

} // namespace desktop::stream_settings
