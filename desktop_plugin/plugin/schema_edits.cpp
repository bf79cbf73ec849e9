/*
 * Adjusts the desktop settings in the host's state tree according to two feature flags.
 * plugin_init calls both functions after registering the descriptor, and each reaches its entries
 * by dotted path from the root node.
 */
#include "desktop_plugin/plugin/schema_edits.h"

#include <map>
#include <string>
#include <vector>

#include "codec/common/quality_presets.h"
#include "desktop_plugin/flags.h"
#include "desktop_plugin/session/host_state.h"
#include "foundation/json/zarnjson.h"

namespace desktop {

namespace {

constexpr const char* direct_keys_text_key = "settings.schema.desktop.direct_keys.text";
constexpr const char* old_direct_keys_text =
    "Keyboard shortcuts passed to the remote computer which are not translated to UNICODE "
    "characters. Keys must be preceeded with VK_. For example, when VK_CTRL+VK_ALT+VK_W key "
    "combination is defined, the keyboard shortcut CTRL+ALT+W will not result in | character on "
    "the remote computer";
constexpr const char* quality_values_key = "settings.schema.desktop.view_quality.values";

} // namespace

// With the flag on, the text already in the schema stays. Otherwise the older text is written only
// when it differs, which spares the host a change that alters nothing.
void edit_direct_keys_text(plugin_abi::host_state_node* root) {
    if (flags::new_direct_keys_text.enabled()) return;
    std::string current;
    // An unreadable text counts as different.
    if (host_state::get_string(root, direct_keys_text_key, current) &&
        current == old_direct_keys_text)
        return;
    host_state::set_string(root, direct_keys_text_key, old_direct_keys_text);
}

void edit_view_quality(plugin_abi::host_state_node* root) {
    if (!flags::best_quality_default.enabled()) {
        // The descriptor gives "64k" as the default, so both the schema's default and the separate
        // entry under settings.defaults are set to keep the two in agreement.
        host_state::set_string(root, "settings.schema.desktop.view_quality.default", "high_speed");
        host_state::set_string(root, "settings.defaults.desktop.view_quality", "high_speed");
        return;
    }
    zarnjson::element values;
    host_state::get(root, quality_values_key, values);
    auto& list = values.make_array();
    std::vector<std::map<std::string, std::string>> presets;
    vask::list_quality_presets(presets);
    for (auto& p : presets) {
        // The loop takes p by non-const reference because operator[] inserts an empty text for a
        // missing key. The id reference survives the later p["text"], since inserting into a
        // std::map moves no elements.
        const std::string& id = p["id"];
        // The descriptor already offers "high_speed", so adding it again would list it twice;
        // "best_quality" is left out as well.
        if (id == "high_speed" || id == "best_quality") continue;
        zarnjson::element item;
        auto& members = item.make_object();
        members["id"].make_string() = id;
        members["text"].make_string() = p["text"];
        list.push_back(std::move(item));
    }
    // The list was extended in a local value, so the host sees the additions only once the whole
    // list is written back.
    host_state::set(root, quality_values_key, values);
}

} // namespace desktop
