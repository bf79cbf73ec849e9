// File-system operations over byte-string paths. Each reports its path to the
// host's file-access hook first; failures throw tarq::exception.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tarq {

bool is_directory(const std::string& path); // throws "is_directory" when stat fails
bool is_file(const std::string& path);      // throws "is_file" when stat fails
bool file_exists(const std::string& path);

void change_current_dir(const std::string& path); // process-wide
std::string get_current_dir();

// The copy goes to a temporary file beside dst that replaces dst only once it
// is complete, so a failed copy leaves an existing dst untouched.
void copy_file(const std::string& src, const std::string& dst);
// Writes content to a new file beside path, flushed to disk, that then
// replaces path: a reader, or a crash, sees the old content or the new one,
// never a mix. A link at path is replaced, not followed.
void replace_file(const std::string& path, std::string_view content);
// The same for name in the open folder dir (known as path), the temporary
// file beside it made and renamed relative to dir. With flush_to_disk::no
// the new content is not flushed before the rename: readers and a crash of
// the process still see the old content or the new, but a power failure may
// lose both, so it suits only files that can be rebuilt.
enum class flush_to_disk : bool { no, yes };
void replace_file_at(int dir, const std::string& name, const std::string& path,
                     std::string_view content, flush_to_disk flush = flush_to_disk::yes);
// Adds each execute bit whose read bit is set.
void set_executable(const std::string& path);
// Never replaces an existing dst and never copies across file systems.
void move_file(const std::string& src, const std::string& dst);
// Mode 0755; an existing directory is success, anything else in the way is not.
void create_directory(const std::string& path);
void remove_directory(const std::string& path);
void delete_file(const std::string& path);
// A file, a symbolic link (never what it points to) or a whole tree. Goes on
// past entries that fail and throws "delete_recursive" once at the end.
void delete_recursive(const std::string& path);
// The entries of the open folder dir (known as path), the same way; false
// when any could not be deleted.
bool delete_entries_at(int dir, const std::string& path);
// Creates each missing directory of path, looking for separators after `start`
// (npos: from the beginning); `created` receives the new ones in order.
void create_directory_tree(const std::string& path, std::size_t start = std::string::npos,
                           std::vector<std::string>* created = nullptr);

// The real path; for a missing file, the real path of the nearest existing
// folder with the rest appended unchanged.
std::string expand_filename(const std::string& path);
std::string get_exe_path();
void chdir_to_exe_dir();
// HOME, else TMPDIR; throws "get_home_dir_" when both are unset.
std::string get_home_dir();
// The path of the shared object that holds this code.
std::string get_this_dll_path();

// Modification time in seconds and size in bytes, links followed; throw
// "file_mtime" and "filesize". The two-argument filesize answers false instead.
int64_t file_mtime(const std::string& path);
uint64_t filesize(const std::string& path);
bool filesize(const std::string& path, uint64_t& out);
// The file-system roots: here only "/".
std::set<std::string> fs_roots();

// Appends every match of the system glob except "." and ".."; nothing on failure.
void glob(std::vector<std::string>& out, const std::string& pattern);

} // namespace tarq
