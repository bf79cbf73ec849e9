// Directory globbing over the system library's glob(), announced to the host's
// file-access hook first.
#pragma once

#include <glob.h>
#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>

namespace tarq {

class glob_iterator {
  public:
    explicit glob_iterator(const std::string& pattern);
    ~glob_iterator();
    glob_iterator(const glob_iterator&) = delete;
    glob_iterator& operator=(const glob_iterator&) = delete;

    // False when glob() failed (no match included).
    bool valid() const { return valid_; }
    // The next match, skipping "." and ".."; nothing at the end.
    std::optional<std::string> next();
    // next() with each match's lstat record; matches lstat refuses are skipped.
    struct match {
        std::string path;
        struct stat info;
    };
    std::optional<match> next_stat();

  private:
    glob_t result_{};
    bool valid_ = false;
    std::size_t index_ = 0;
};

} // namespace tarq
