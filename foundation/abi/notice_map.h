// A notice (host session slot 14) as a map of text to text, and the ops that
// hand one across the boundary.
#pragma once

#include <map>
#include <string>

#include "foundation/abi/host_session_ifc.h"

namespace plugin_abi {

using notice_map = std::map<std::string, std::string>;

inline const abi_string_map_ops* notice_map_ops() {
    static constexpr abi_string_map_ops ops{
        0, -1, [](const void* m) { return static_cast<const notice_map*>(m)->size(); },
        [](const void* m, map_entry_fn callback, void* context) {
            for (const auto& [key, value] : *static_cast<const notice_map*>(m))
                callback(context, tarq_abi::pass(key), tarq_abi::pass(value));
        }};
    return &ops;
}

} // namespace plugin_abi
