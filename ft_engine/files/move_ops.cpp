#include "ft_engine/files/move_ops.h"

#include <sys/stat.h>

#include <climits>
#include <string_view>

#include "foundation/base/exception.h"
#include "foundation/crypto/sha256.h"
#include "foundation/fs/dir_iterator.h"
#include "foundation/fs/file_system.h"
#include "foundation/log/log.h"
#include "foundation/text/hex.h"
#include "ft_engine/engine_flags.h"
#include "ft_engine/files/file.h"
#include "ft_engine/files/path_ops.h"

namespace {

const tarq::log_ctx misc_log("ft_misc");
const tarq::log_ctx transfer_log("transfer_impl");

bool entry_exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Onto a free target only: the answer of a move without a question.
bool move_if_free(ft_misc::mover&, const std::string& source, const std::string& target,
                  std::string&) {
    if (entry_exists(target)) return false;
    tarq::move_file(source, target);
    return true;
}

} // namespace

namespace ft_impl {

bool backup_target(const std::string& target, std::string* saved_as) {
    const std::string folder = ft_misc::dir_name(target);
    std::string new_name;
    if (!MoveFileChanged(target, folder, 1, new_name)) return false;
    if (saved_as && ft_impl::flags::destination_and_status.enabled())
        *saved_as = folder + "/" + new_name;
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
    if (name_length + suffix.size() <= longest_name) return target + part_suffix;
    xstd::sha256 hash;
    hash.update(target.data() + name_start, name_length);
    const std::string digits = xstd::hex::encode(hash.final()).substr(0, digest_digits);
    std::size_t keep = longest_name - suffix.size() - 1 - digest_digits;
    // Never half a UTF-8 sequence: continuation bytes are 10xxxxxx.
    while (keep > 0 && (static_cast<unsigned char>(target[name_start + keep]) & 0xC0) == 0x80)
        --keep;
    return target.substr(0, name_start + keep) + "~" + digits + part_suffix;
}

int target_exists(const std::string& target) {
    return entry_exists(target) ? 2 : 1;
}

} // namespace ft_impl

namespace ft_misc {

bool move_part_file(const std::string& target, const std::string& base,
                    const std::function<bool()>& restore_time) {
    const std::string part = ft_impl::part_path_of(base);
    try {
        if (entry_exists(target)) ft::file::remove_if_unlocked(target);
    } catch (...) {
        // The move below then fails on the remaining target and says so.
    }
    try {
        tarq::move_file(part, target);
    } catch (const tarq::exception& e) {
        TARQ_LOG(transfer_log, "failed to move file %1% (%2%)", target, std::string(e.what()));
        return false;
    }
    return restore_time ? restore_time() : true;
}

bool move_directory(mover& m, const std::string& source, const std::string& target,
                    std::string& first) {
    TARQ_LOG(misc_log, "MoveDirectory %1%=>%2%", source, target);
    try {
        tarq::create_directory(target);
    } catch (const tarq::exception& e) {
        TARQ_LOG(misc_log, "create_directory failed %1%", std::string(e.what()));
        return false;
    }
    // A link in the target tree would carry the move out of it.
    struct stat st;
    if (::lstat(target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        TARQ_LOG(misc_log, "create_directory failed %1%", target + " is not a folder");
        return false;
    }
    const auto& ask = m.replace_or_save ? m.replace_or_save : move_if_free;
    // Every entry, dot files included: a name left behind would be lost with
    // the receive folder.
    tarq::dir_iterator entries(source);
    for (std::string name = entries.next(); !name.empty(); name = entries.next()) {
        const std::string path = source + "/" + name;
        if (::lstat(path.c_str(), &st) != 0) continue;
        const bool is_folder = S_ISDIR(st.st_mode);
        const std::string planned = target + "/" + name;
        std::string entry_target = planned;
        bool moved = false;
        auto mapped = m.folders.find(planned);
        if (is_folder && mapped != m.folders.end()) {
            TARQ_LOG(misc_log, "file destination already exists %1%", planned);
            entry_target = mapped->second;
        } else {
            std::string new_name;
            moved = ask(m, path, entry_target, new_name);
            if (!new_name.empty()) {
                entry_target = target + "/" + new_name;
                m.renamed[planned] = entry_target;
            }
        }
        if (!moved) {
            if (is_folder) {
                std::string inner_first;
                if (!move_directory(m, path, entry_target, inner_first)) return false;
            } else {
                TARQ_LOG(misc_log, "Copy file %1%", name);
                tarq::move_file(path, entry_target);
            }
        }
        if (is_folder) m.folders[planned] = entry_target;
        if (first.empty()) first = entry_target;
    }
    return true;
}

} // namespace ft_misc
