/*
 * Runs the whole glob() in the constructor and then hands out the stored matches one at a time;
 * next and next_stat advance the same index, so a match taken by one is not seen by the other.
 */
#include "foundation/fs/glob_iterator.h"

#include <cstring>

#include "foundation/abi/host_slots_internal.h"

namespace tarq {

namespace {

constexpr uint32_t access_query = 2;

// Only the last component counts: "/tmp/.." is skipped, while "../a" and "/tmp/.x" are kept.
bool is_dot_entry(const char* path) {
    const char* base = std::strrchr(path, '/');
    base = base ? base + 1 : path;
    return std::strcmp(base, ".") == 0 || std::strcmp(base, "..") == 0;
}

} // namespace

glob_iterator::glob_iterator(const std::string& pattern) {
    if (file_access_hook* hook = host::slots.file_access_hook_cell; hook && hook->fn)
        hook->fn(pattern.data(), pattern.size(), access_query);
    valid_ = ::glob(pattern.c_str(), 0, nullptr, &result_) == 0;
}

glob_iterator::~glob_iterator() {
    if (valid_) ::globfree(&result_);
}

std::optional<std::string> glob_iterator::next() {
    if (!valid_) return std::nullopt;
    while (index_ < result_.gl_pathc) {
        const char* path = result_.gl_pathv[index_++];
        if (!is_dot_entry(path)) return std::string(path);
    }
    return std::nullopt;
}

std::optional<glob_iterator::match> glob_iterator::next_stat() {
    while (auto path = next()) {
        match m{std::move(*path), {}};
        // lstat describes a symbolic link itself, so a dangling link is still returned.
        if (::lstat(m.path.c_str(), &m.info) == 0) return m;
    }
    return std::nullopt;
}

} // namespace tarq
