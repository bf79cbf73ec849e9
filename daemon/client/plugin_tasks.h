// Work the desktop plug-in hands to the daemon side without blocking its own
// threads. The tasks run on the background executor and never fail: an empty
// text is their failure.
#pragma once

#include <string>

#include "foundation/task/fut.h"

class netbuf;

namespace daemon_service {

// The package id once the package at path is installed, else empty.
tarq::fut<std::string> post_package_check(const std::string& package_path);
// credentials: packet of user name, domain, password and an optional drop flag
// (popped in that order), or empty. The runtime folder the service reports.
tarq::fut<std::string> post_service_install(const netbuf& credentials);
// True when a compatible service answers.
bool check_agent(std::string* runtime);

} // namespace daemon_service
