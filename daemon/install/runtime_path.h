// The service's runtime folder: readable by the users whose sessions use it,
// writable by root only.
#pragma once

namespace daemon_impl {

// Creates the installation's runtime folder and makes it a root-owned 0755
// directory, also when it existed with other modes. A symbolic link or other
// file at the path is left alone and logged. Failures are logged, never thrown.
void prepare_runtime_path();

} // namespace daemon_impl
