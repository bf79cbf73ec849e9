// In-place replacement of every occurrence of a text.
#pragma once

#include <string>
#include <string_view>

namespace tarq {

// Scans from the start and goes on after each inserted text, which is never
// scanned again; true when anything was replaced. An empty `what` replaces nothing.
bool replace_all(std::string& text, std::string_view what, std::string_view with);

} // namespace tarq
