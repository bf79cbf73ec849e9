/*
 * Judges a relative path in two ways: is_safe_relative_path looks at the text alone, while
 * parent_inside compares real folders on disk. The last component is covered by the text check
 * only, since parent_inside cuts it off.
 */
#include "ft_engine/recv/safe_path.h"

#include <climits>
#include <cstdlib>
#include <memory>

namespace ft_impl {

namespace {

bool resolve(const std::string& path, std::string& out) {
    // realpath fails on a path that does not exist, so parent_inside returns false until the
    // parent folder has been created.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) return false;
    out = real.get();
    return true;
}

} // namespace

bool is_safe_relative_path(const std::string& relative) {
    if (relative.empty() || relative.front() == '/') return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = relative.find('/', start);
        const std::string part =
            relative.substr(start, end == std::string::npos ? end : end - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

bool parent_inside(const std::string& destination, const std::string& relative) {
    std::string root, parent;
    if (!resolve(destination, root)) return false;
    const std::size_t slash = relative.rfind('/');
    const std::string parent_path =
        slash == std::string::npos ? destination : destination + "/" + relative.substr(0, slash);
    if (!resolve(parent_path, parent)) return false;
    if (parent == root) return true;
    // The closing slash keeps siblings out: with root /in, the parent /in2/a does not begin with
    // /in/.
    const std::string prefix = root == "/" ? root : root + "/";
    return parent.compare(0, prefix.size(), prefix) == 0;
}

} // namespace ft_impl
