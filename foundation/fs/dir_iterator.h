// tarq::dir_iterator: the entries of one folder, "." and ".." left out.
#pragma once

#include <dirent.h>

#include <string>

namespace tarq {

class dir_iterator {
  public:
    dir_iterator() = default;
    explicit dir_iterator(const std::string& path) { open(path); }
    ~dir_iterator();
    dir_iterator(const dir_iterator&) = delete;
    dir_iterator& operator=(const dir_iterator&) = delete;

    // Closes any open stream first; stays closed when the folder cannot be read.
    void open(const std::string& path);
    bool is_open() const { return dir_ != nullptr; }
    // The next name; the empty string at the end, which also closes the stream.
    std::string next();
    void close();

  private:
    DIR* dir_ = nullptr;
};

} // namespace tarq
