/*
 * Reads a folder's names one by one from a single stream, closed at the end, on reopening or on
 * destruction.
 */
#include "foundation/fs/dir_iterator.h"

#include <cstring>

#include "foundation/fs/file_access.h"

namespace tarq {

dir_iterator::~dir_iterator() {
    close();
}

void dir_iterator::open(const std::string& path) {
    close();
    report_file_access(path, file_access::query);
    dir_ = ::opendir(path.c_str());
}

std::string dir_iterator::next() {
    while (dir_) {
        const dirent* entry = ::readdir(dir_);
        if (!entry) break;
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            return entry->d_name;
    }
    // Also reached when nothing is open, so calls after the end keep giving the empty string.
    close();
    return {};
}

void dir_iterator::close() {
    if (dir_) ::closedir(dir_);
    dir_ = nullptr;
}

} // namespace tarq
