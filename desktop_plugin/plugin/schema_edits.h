// Adjustments of the host's settings schema for the desktop plug-in, each
// behind its feature flag.
#pragma once

namespace plugin_abi {
class host_state_node;
}

namespace desktop {

// Flag off: the older direct-keys help text.
void edit_direct_keys_text(plugin_abi::host_state_node* root);
// Flag off: "high_speed" as the default quality; on: the codec's other
// presets appended to the offered values.
void edit_view_quality(plugin_abi::host_state_node* root);

} // namespace desktop
