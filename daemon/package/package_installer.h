// Installing one signed package: everything is read and checked when the
// installer is made, and written at most once into the package's folder.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/base/refcount.h"

namespace daemon_impl {

inline constexpr uint64_t max_package_size = 52428800;

class package_installer : public tarq::refc_obj_class {
  public:
    // The package folder exists (and is no regular file).
    virtual bool is_installed() = 0;
    // Writes the files, runs the setup commands and keeps a copy of the manifest;
    // only logs when the package is installed already.
    virtual void write() = 0;
    virtual std::string install_dir() = 0;
    virtual std::string id() = 0;
    // Deletes the package folder; "not installed" (site 357) without an id.
    virtual void remove() = 0;
};

// Reads the manifest at path, checks its signature and then reads every file
// it lists, each checked against its "hash". An item without a hash, with a
// wild card or with a path leaving its folder, and a source that is a
// symbolic link or no regular file, are refused.
tarq::refc_obj<package_installer> make_package_installer(const std::string& path);

} // namespace daemon_impl
