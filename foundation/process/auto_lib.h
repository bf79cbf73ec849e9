// tarq::auto_lib: a shared library loaded at run time for the rest of the process.
#pragma once

#include <string>

namespace tarq {

class auto_lib {
  public:
    // from_own_dir: load the file by its canonical path, so that it is found
    // beside itself whatever the working folder. Throws "auto_lib" on failure.
    auto_lib(const std::string& file, bool from_own_dir);
    auto_lib(const auto_lib&) = delete;
    auto_lib& operator=(const auto_lib&) = delete;

    // Never closed: code of the library may still run anywhere in the process.
    void* handle() const { return handle_; }

  private:
    void* handle_ = nullptr;
};

} // namespace tarq
