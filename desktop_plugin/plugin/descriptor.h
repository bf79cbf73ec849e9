// The desktop plug-in's descriptor: its info, settings and permissions as the
// packet form of one value tree, handed to the host with the session type.
#pragma once

#include <cstdint>

namespace zarnjson {
class element;
}

namespace plugin {
// "2024-10-02"
const char* release_date();
} // namespace plugin

namespace desktop {

// The descriptor tree (every leaf a string).
zarnjson::element descriptor_tree();
// Descriptor function: the constant packet bytes, which live for the process.
const uint8_t* descriptor(uint32_t* length);

} // namespace desktop
