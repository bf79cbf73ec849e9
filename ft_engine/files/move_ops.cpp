#include "ft_engine/files/move_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <climits>
#include <string_view>

#include "foundation/base/exception.h"
#include "foundation/crypto/sha256.h"
#include "foundation/fs/file_system.h"
#include "foundation/log/log.h"
#include "foundation/text/hex.h"
#include "ft_engine/engine_flags.h"
#include "ft_engine/files/file.h"
#include "ft_engine/files/path_ops.h"

namespace {

const tarq::log_ctx misc_log("ft_misc");
const tarq::log_ctx transfer_log("transfer_impl");
constexpr mode_t folder_mode = 0755;

// Onto a free target only: the answer of a move without a question.
bool move_if_free(ft_misc::mover&, const ft::at_path& source, const ft::at_path& target,
                  std::string&) {
    if (target.exists()) return false;
    source.move_to(target);
    return true;
}

} // namespace

namespace ft_impl {

bool backup_target(const ft::at_path& target, std::string* saved_as) {
    const ft::at_path aside = target.sibling(ft_misc::unique_name_in(target, 1));
    try {
        target.move_to(aside);
    } catch (const tarq::exception& e) {
        TARQ_LOG(misc_log, "Error MoveFileChanged: %1% - %2% (%3%)", target.path, aside.path,
                 std::string(e.what()));
        return false;
    }
    if (saved_as && ft_impl::flags::destination_and_status.enabled()) *saved_as = aside.path;
    return true;
}

bool unique_target_name(const std::string& target, std::string& name) {
    std::string free_name;
    ft_misc::unique_name(target, ft_misc::dir_name(target), 1, free_name);
    const std::string folder = ft_misc::dir_name(name);
    // A bare name stays bare rather than gaining a "./" component.
    if (ft_impl::flags::save_conflicts_in_place.enabled() && folder != ".")
        name = folder + "/" + free_name;
    else
        name = free_name;
    return true;
}

std::string part_path_of(const std::string& target) {
    constexpr std::size_t longest_name = NAME_MAX;
    constexpr std::size_t digest_digits = 16;
    const std::size_t slash = target.rfind('/');
    const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
    const std::string_view suffix = part_suffix;
    const std::size_t name_length = target.size() - name_start;
    // The plain form stays below the longest name and the cut form is exactly
    // that long, so no name a peer chooses has another's part file.
    if (name_length + suffix.size() < longest_name) return target + part_suffix;
    xstd::sha256 hash;
    hash.update(target.data() + name_start, name_length);
    const std::string digits = xstd::hex::encode(hash.final());
    const std::size_t room = longest_name - suffix.size() - 1 - digest_digits;
    std::size_t keep = room;
    // Never half a UTF-8 sequence: continuation bytes are 10xxxxxx. More
    // digits fill what the cut left.
    while (keep > 0 && (static_cast<unsigned char>(target[name_start + keep]) & 0xC0) == 0x80)
        --keep;
    return target.substr(0, name_start + keep) + "~" +
           digits.substr(0, digest_digits + room - keep) + part_suffix;
}

int target_exists(const std::string& target) {
    return ft::place_of(target).exists() ? 2 : 1;
}

} // namespace ft_impl

namespace ft_misc {

std::vector<std::string> names_in(const ft::dir_ref& folder) {
    std::vector<std::string> names;
    if (!folder) return names;
    const int listing_fd = ::fcntl(folder->get(), F_DUPFD_CLOEXEC, 0);
    if (listing_fd < 0) return names;
    DIR* listing = ::fdopendir(listing_fd);
    if (!listing) {
        ::close(listing_fd);
        return names;
    }
    // The duplicate shares the folder's read position: an earlier listing
    // may have left it at the end.
    ::rewinddir(listing);
    while (const dirent* entry = ::readdir(listing))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    ::closedir(listing);
    return names;
}

std::string unique_name_in(const ft::at_path& entry, int64_t n) {
    std::string name;
    do
        name = numbered_name(entry.name, n++);
    while (entry.sibling(name).exists());
    return name;
}

bool move_part_file(const ft::at_path& target, const ft::at_path& part,
                    const std::function<bool()>& restore_time) {
    try {
        if (target.exists()) ft::file::remove_if_unlocked(target);
    } catch (...) {
        tarq::log_dropped("ft_misc",
                          "the move below then fails on the remaining target and says so");
    }
    try {
        part.move_to(target);
    } catch (const tarq::exception& e) {
        TARQ_LOG(transfer_log, "failed to move file %1% (%2%)", target.path, std::string(e.what()));
        return false;
    }
    return restore_time ? restore_time() : true;
}

namespace {

// One entry of a folder move; false when it (or something below it) was not placed.
bool place_entry(ft_misc::mover& m, const ft::at_path& entry, const ft::dir_ref& to,
                 const ft::at_path& target, std::string& first) {
    struct stat st;
    if (!entry.stat(st)) return true; // gone meanwhile: nothing left to place
    const bool is_folder = S_ISDIR(st.st_mode);
    ft::at_path entry_target = ft::child_of(to, target.path, entry.name);
    const std::string planned = entry_target.path;
    bool moved = false;
    auto mapped = m.folders.find(planned);
    if (is_folder && mapped != m.folders.end()) {
        TARQ_LOG(misc_log, "file destination already exists %1%", planned);
        entry_target = mapped->second;
    } else {
        std::string new_name;
        const auto& ask = m.replace_or_save ? m.replace_or_save : move_if_free;
        moved = ask(m, entry, entry_target, new_name);
        if (!new_name.empty()) {
            entry_target = entry_target.sibling(new_name);
            m.renamed[planned] = entry_target.path;
        }
    }
    bool placed = true;
    if (!moved) {
        if (is_folder && entry_target.is_real_folder()) {
            std::string inner_first;
            placed = ft_misc::move_directory(m, entry, entry_target, inner_first);
        } else {
            // Declined: what is there stays, and this entry is not placed.
            TARQ_LOG(misc_log, "not placed %1%: the conflict was declined", planned);
            m.declined = true;
            return false;
        }
    }
    if (is_folder) m.folders[planned] = entry_target;
    if (first.empty()) first = entry_target.path;
    return placed;
}

} // namespace

bool move_directory(mover& m, const ft::at_path& source, const ft::at_path& target,
                    std::string& first) {
    TARQ_LOG(misc_log, "MoveDirectory %1%=>%2%", source.path, target.path);
    if (!target.make_folder(folder_mode) && errno != EEXIST) {
        const std::string error = target.path + ": " + tarq::errno_text(errno);
        TARQ_LOG(misc_log, "create_directory failed %1%", error);
        m.failures.push_back(error);
        return false;
    }
    // Entered once: a link in the target tree would carry the move out of it.
    const ft::dir_ref to = target.open_as_folder();
    const ft::dir_ref from = source.open_as_folder();
    if (!to || !from) {
        const std::string error = (to ? source.path : target.path) + " is not a folder";
        TARQ_LOG(misc_log, "create_directory failed %1%", error);
        m.failures.push_back(error);
        return false;
    }
    bool all_placed = true;
    // Every entry, dot files included: a name left behind would be lost with
    // the receive folder. One that cannot be placed does not stop the others.
    for (const std::string& name : names_in(from)) {
        const ft::at_path entry = ft::child_of(from, source.path, name);
        try {
            if (!place_entry(m, entry, to, target, first)) all_placed = false;
        } catch (const tarq::exception& e) {
            TARQ_LOG(misc_log, "failed to move %1%: %2%", entry.path, std::string(e.what()));
            m.failures.push_back(e.what());
            all_placed = false;
        }
    }
    return all_placed;
}

} // namespace ft_misc
