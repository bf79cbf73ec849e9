// Failures of the daemon that name their throw site: the message, then
// " (line:N)". The numbers are fixed per site and reach RPC clients inside
// error texts, so they never change once given.
#pragma once

#include <string_view>

#include "foundation/base/exception.h"

namespace daemon_impl {

[[nodiscard]] tarq::exception site_error(std::string_view message, int site);

} // namespace daemon_impl
