#include "ft_engine/recv/move_into_place.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "foundation/base/exception.h"
#include "foundation/log/log.h"
#include "foundation/task/thread.h"

namespace ft_impl {

namespace {

constexpr tarq::log_ctx misc_log("ft_misc");

std::vector<std::string> entries_of(const std::string& folder) {
    std::vector<std::string> names;
    struct dir_closer {
        void operator()(DIR* d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, dir_closer> dir(::opendir(folder.c_str()));
    if (!dir) return names;
    while (const dirent* e = ::readdir(dir.get())) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    return names;
}

bool is_real_folder(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// False when the user cancelled.
bool move_tree(ft_misc::mover& m, const std::string& source, const std::string& target,
               move_outcome& out, bool top) {
    TARQ_LOG(misc_log, "MoveDirectory %1%=>%2%", source, target);
    for (const auto& name : entries_of(source)) {
        const std::string from = source + "/" + name;
        std::string to = target + "/" + name;
        if (is_real_folder(from) && is_real_folder(to)) {
            TARQ_LOG(misc_log, "file destination already exists %1%", to);
            if (!move_tree(m, from, to, out, false)) return false;
            ::rmdir(from.c_str());
        } else {
            std::string new_name;
            if (!ft_misc::ask_replace_or_save(m, from, to, new_name)) return false;
            if (!new_name.empty()) out.saved.push_back(to);
        }
        if (top) out.moved.push_back(to);
    }
    return true;
}

class move_thread final : public tarq::thread {
  public:
    move_thread(ft_misc::mover mover, std::vector<std::string> sources, std::string target,
                tarq::fut<move_outcome> result)
        : tarq::thread(true, "", 0), mover_(std::move(mover)), sources_(std::move(sources)),
          target_(std::move(target)), result_(std::move(result)) {}

  private:
    void run() override {
        move_outcome out;
        try {
            for (const auto& source : sources_) {
                if (!move_tree(mover_, source, target_, out, true)) {
                    out.cancelled = true;
                    break;
                }
            }
        } catch (const tarq::exception& e) {
            out.error = e.what();
        } catch (...) {
            out.error = "move failed";
        }
        result_.set_value(std::move(out));
    }

    ft_misc::mover mover_;
    std::vector<std::string> sources_;
    std::string target_;
    tarq::fut<move_outcome> result_;
};

} // namespace

tarq::fut<move_outcome>
start_move_into_place(ft_misc::mover mover, std::vector<std::string> sources, std::string target) {
    tarq::fut<move_outcome> result;
    (new move_thread(std::move(mover), std::move(sources), std::move(target), result))->detach();
    return result;
}

} // namespace ft_impl
