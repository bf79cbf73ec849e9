// The rule for instance, package and command ids on both ends: one portable
// file name of letters, digits, '-', '.' and '_', without "..".
#pragma once

#include <string>
#include <string_view>

namespace daemon_client {

bool is_safe_id(std::string_view text);
// Pops one string; "unsafe id" (site 57) unless it is a safe id.
std::string pop_safe_id(std::string& packet);

} // namespace daemon_client
