// The signed package manifest as both ends read it: a JSON object with
// "files", "commands" and "signature", and the package id made from it.
#pragma once

#include <cstdint>
#include <string>

namespace zarnjson {
class element;
}

namespace daemon_client {

inline constexpr uint64_t max_manifest_size = 51200;

// Reads and checks the manifest file; fails with the texts and sites of the
// package format ("daemon file missing or too big" at 86 and so on).
void read_package(zarnjson::element& out, const std::string& path);
// The lowercase hex MD5 of the decoded signature.
std::string package_id(const zarnjson::element& manifest);

} // namespace daemon_client
