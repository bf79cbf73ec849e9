// The daemon's file operations, behind one process-wide instance that tests
// may replace. Every package file and record the root service touches goes
// through here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/io/netbuf.h"

namespace daemon_impl {

class os_fs {
  public:
    static constexpr uint64_t no_limit = ~uint64_t{0};

    virtual bool exists(const std::string& path) = 0;
    // Throws "Error in 'is_file'" when stat fails: callers ask exists first.
    virtual bool is_file(const std::string& path) = 0;
    // Only a regular file, never through a symbolic link at the path itself:
    // the root service reads what callers and packages name. Content beyond
    // maximum fails with "Error in 'file_get'".
    virtual netbuf file_get(const std::string& path, uint64_t maximum) = 0;
    // Creates or truncates with mode 0644 whatever the umask; a symbolic link
    // at the path is refused rather than written through.
    virtual void file_put(const std::string& path, const netbuf& content) = 0;
    virtual void delete_file(const std::string& path) = 0;
    virtual std::vector<std::string> glob(const std::string& pattern) = 0;
    // An executable source gives an executable copy.
    virtual void copy_file(const std::string& source, const std::string& destination) = 0;
    virtual void create_directories(const std::string& path) = 0;
    // Mode 0755; an existing directory is no failure.
    virtual void create_directory(const std::string& path) = 0;
    virtual void delete_recursive(const std::string& path) = 0;
    // Adds the execute bit of user, group and other wherever the read bit is set.
    virtual void set_executable(const std::string& path) = 0;
    virtual bool is_executable(const std::string& path) = 0;
    virtual void reserved() {}
    // tarq::system: the exit status; a limit of -1 detaches.
    virtual int system(const std::string& program, const std::vector<std::string>& args,
                       int limit_s) = 0;

    static os_fs& instance();
    // For tests; returns the previous instance. Null restores the built-in one.
    static os_fs* set_instance(os_fs* fs);

  protected:
    ~os_fs() = default;
};

bool exists(const std::string& path);
bool is_file(const std::string& path);
netbuf file_get(const std::string& path, uint64_t maximum);
void file_put(const std::string& path, const netbuf& content);
void delete_file(const std::string& path);
std::vector<std::string> glob(const std::string& pattern);
void copy_file(const std::string& source, const std::string& destination);
void create_directories(const std::string& path);
void set_executable(const std::string& path);
bool is_executable(const std::string& path);

// An existing regular file that may be started: with the flag
// "2021-07-19 LIB-1191 start only executables" on, only one with an execute bit.
bool is_runnable(const std::string& path);

} // namespace daemon_impl
