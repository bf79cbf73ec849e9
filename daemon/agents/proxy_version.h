// The proxy version check by which service and agent notice that the daemon
// program on disk was replaced by one that speaks another version.
#pragma once

namespace daemon_impl {

// Agent mode, before anything else: for the arguments "--service-agent
// --proxy-version" prints "version=" and the proxy version; true when it did.
bool print_proxy_version();

// Runs the installed program with "--service-agent --proxy-version" and ends
// this process (SIGKILL) when it answers with another version. The answer is
// kept for the program file as it is (device, inode, size, change time), so
// the program runs again only after it changed: every agent connection asks.
void check_proxy_version();
// For tests: forget the kept answer.
void forget_proxy_version_check();

} // namespace daemon_impl
