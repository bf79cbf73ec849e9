// The plug-in descriptor handed to the host: name, version, the destination
// setting and the three permissions, in the packet form of a JSON element.
#pragma once

#include <cstdint>

namespace zarnjson {
class element;
}

namespace ft {

zarnjson::element descriptor_tree();
// The same bytes on every call; stores their count.
const uint8_t* get_descriptor(uint32_t* length);

} // namespace ft
