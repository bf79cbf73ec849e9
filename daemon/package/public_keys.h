// The built-in public keys of the package signatures (RSA 4096), the defaults
// of the settings "launch\daemon_package_key" and "launch\daemon_package_dev_key".
#pragma once

namespace daemon_impl {

extern const char* const production_key_base64;
extern const char* const development_key_base64;

} // namespace daemon_impl
