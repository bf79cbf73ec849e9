// ft::file: the engine's handle on one open file, behind a process-wide
// registry of open paths and a whole-file record lock, so that no path is
// written by two holders at once or read while written, in this process or
// another. Both guards follow the lock_opened_files flag.
//
// The lock is a non-blocking whole-file record lock (F_SETLK). Every open refuses a symbolic link
// in the last step (O_NOFOLLOW) and anything but a regular file, and a file opened for writing is
// emptied only once its lock is held.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "foundation/base/mutex.h"

class netbuf;

namespace ft {

struct at_path;

enum file_mode : uint32_t {
    file_read = 0,       // "rb"
    file_write = 1,      // "wb": created or emptied
    file_append = 2,     // "ab"
    file_create_new = 3, // O_CREAT | O_EXCL: part and probe files; fails when the name exists
};
constexpr bool is_writing(uint32_t mode) {
    return mode != file_read;
}

inline constexpr const char* file_is_locked_text = "File is locked";
inline constexpr const char* file_cannot_be_locked_text = "File cannot be locked";

// Process-wide; lookups are by exact path text, never normalised.
class file_registry {
  public:
    static file_registry& instance();

    // Writing: refused while the path has any holder. Reading: refused while
    // it is held for writing. Always true (recording nothing) with the flag off.
    [[nodiscard]] bool acquire(uint32_t mode, const std::string& path);
    void release(uint32_t mode, const std::string& path);

    // For tests and logs.
    uint32_t read_count(const std::string& path);
    bool held_for_writing(const std::string& path);

  private:
    file_registry() = default;
    tarq::rec_mutex mutex_;
    std::map<std::string, uint32_t> readers_;
    std::set<std::string> writers_;
};

class file {
  public:
    file();
    ~file();
    file(const file&) = delete;
    file& operator=(const file&) = delete;
    file(file&&) noexcept;
    file& operator=(file&&) noexcept;

    // Closes first. False with the reason in error: "File is locked" (held
    // here), "File cannot be locked" (held by another process) or the
    // system's error text. Without raising_file_open a failed open of the
    // stream answers true with a handle that has_stream() says is unusable.
    [[nodiscard]] bool open(const std::string& path, uint32_t mode, std::string* error = nullptr);
    // The same, relative to the place's folder; the registry holds its path text.
    [[nodiscard]] bool open(const at_path& where, uint32_t mode, std::string* error = nullptr);
    void close();

    bool is_open() const { return record_ != nullptr; }
    bool has_stream() const;
    // The open descriptor (-1 without stream), readable in every mode: a
    // file being written is compared with the peer's digest through it,
    // since the registry refuses a second open of it.
    int descriptor() const;
    const std::string& path() const;

    // Length of the open file; 0 when empty or without stream.
    uint64_t size() const;
    // Appends up to n bytes (0: 65,536) from the current position; 0 at the
    // end, when empty or without stream.
    std::size_t read(netbuf& out, std::size_t n = 0);
    // Raises tarq::exception with the system's error text when a byte cannot
    // be written, also on a handle without stream: data is never dropped.
    void write(const netbuf& data);
    void seek(uint64_t offset);
    uint64_t position() const;
    // Closes and reports what close() swallows: a file is moved into place
    // only after this answered true.
    [[nodiscard]] bool finish(std::string* error = nullptr);

    // Deletes path only when it can be held for writing here; raises
    // "file locked" otherwise.
    static void remove_if_unlocked(const std::string& path);
    static void remove_if_unlocked(const at_path& where);

  private:
    struct record;
    bool open_in(int dir, const char* name, const std::string& path, uint32_t mode,
                 std::string* error);
    std::unique_ptr<record> record_;
};

} // namespace ft
