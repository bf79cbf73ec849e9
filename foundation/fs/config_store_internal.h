// Pieces of the configuration store's user-folder choice, open to tests.
#pragma once

#include <optional>
#include <string>

namespace tarq::config_internal {

// The effective user's account home, if it is a folder that user owns; logs
// what it found. Not cached.
std::optional<std::string> account_home_lookup();
// The user store folder as chosen with the account-home switch given.
std::string user_config_dir(bool use_account_home);

} // namespace tarq::config_internal
