// tarq::lock_file: an exclusive lock on a path, held by at most one object
// across processes (an fcntl record lock over the whole file) and within this
// process (a set of held paths, since record locks do not exclude their own
// process). The lock ends with the holder's descriptor, so a crashed holder
// never leaves it taken.
#pragma once

#include <string>

namespace tarq {

class lock_file {
  public:
    // Tries to take the lock, never waiting; see is_locked. A symbolic link at
    // the path is never followed, and a file owned by another user (other
    // than root) is not locked.
    explicit lock_file(const std::string& path);
    // Removes the file and then gives the lock up, if held.
    virtual ~lock_file();
    lock_file(const lock_file&) = delete;
    lock_file& operator=(const lock_file&) = delete;

    bool is_locked() const { return descriptor_ != -1; }
    // The holder's process id in decimal (this process when an object here
    // holds it), or empty when nobody holds it or the file cannot be read.
    std::string owner_pid() const;

  private:
    int descriptor_ = -1;
    std::string path_;
};

} // namespace tarq
