// Path texts from the peer and the file manager: normalising, checking,
// splitting and free "(n)" names. None of these raise. The slashes flag
// (names_with_slashes) makes "\" an ordinary name character.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Normalises a peer path: backslashes to "/" (slashes flag off), a drive
// letter dropped, runs of "/" folded, a trailing "/" removed. True when changed.
bool process_path(std::string& path);

// True when the folder's file system has bytes free for this user, and when
// that cannot be asked (a shortage then shows as a failed write). Asked
// through folder_fd when given (folder is then only the text of the logs).
bool check_free_space(const std::string& folder, uint64_t bytes, int folder_fd = -1);

// The folder's free bytes for this user and its file system's block size;
// false when that cannot be asked. Asked through folder_fd when given.
bool read_free_space(const std::string& folder, int folder_fd, uint64_t& available,
                     uint64_t& block);

// Moves path aside to folder + "/" + a free name counted from n; logs and
// answers false on failure.
bool MoveFileChanged(const std::string& path, const std::string& folder, int64_t n,
                     std::string& new_name);

namespace ft_misc {

// An absolute path without empty, "." or ".." components or NUL bytes (a
// trailing "/" is removed first). "/" is clean and becomes empty.
bool is_clean_absolute_path(std::string& path);
std::string dir_name(const std::string& path);
std::string file_name(const std::string& path);
// The first name counted from n ("(n)" before the last ".") that is free in
// folder; the result is a name, not a path. Always true.
bool unique_name(const std::string& path, const std::string& folder, int64_t n, std::string& name);
// name with "(n)" before its last "." (unchanged for n = 0): the candidates of unique_name.
std::string numbered_name(const std::string& name, int64_t n);

// 8 characters from [0-9a-z], from the system's random source: receive
// folders and probe files. Raises when the system has no random bytes.
std::string random_name();

// True when the host's root state says the desktop session is not active
// (win_session_status_checks); an unreadable value counts as active.
bool win_session_inactive();

// The path with every link followed (realpath); false when it leads nowhere.
bool real_path(const std::string& path, std::string& out);

// What a received relative path may look like, and where it may lead.
enum class path_check {
    ok,
    malformed,           // empty, absolute, or an empty, "." or ".." component
    outside_destination, // a step leaves the destination folder (or is a link)
    symbolic_link,       // its last step is a symbolic link
};
// The transfer answers every result but ok with reason 2.
constexpr bool path_refused(path_check c) {
    return c != path_check::ok;
}

// The form alone: relative, "/"-separated (convert from the wire first).
path_check check_relative_path(std::string_view relative);

// The file manager's check of a path it acts on: the parent of path, where
// it exists, resolves (symbolic links followed) inside the resolved
// destination, and the path itself is not a symbolic link.
path_check check_inside(const std::string& destination, const std::string& path);

} // namespace ft_misc
