/*
 * Prepares the runtime folder in three steps: create it, open it without following a link, then
 * set owner and mode on the open descriptor.
 */
#include "daemon/install/runtime_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "daemon/install/installation.h"
#include "foundation/base/exception.h"
#include "foundation/fs/unique_fd.h"
#include "foundation/log/log.h"

namespace daemon_impl {

namespace {

const tarq::log_ctx runtime_log("prepare_runtime_path");
constexpr mode_t runtime_mode = 0755;
constexpr uid_t root_uid = 0;
constexpr gid_t root_gid = 0;

} // namespace

void prepare_runtime_path() {
    const std::string folder = daemon_service::installation::get().runtime_folder();
    // A failure here does not end the function; the open below decides whether there is a folder
    // to work on.
    if (::mkdir(folder.c_str(), runtime_mode) != 0 && errno != EEXIST)
        TARQ_LOG(runtime_log, "cannot create session folder: %1% => %2%", folder,
                 tarq::errno_text());
    TARQ_LOG(runtime_log, "prepare runtime path: %1%", folder);
    // Through the descriptor, so a link swapped in after the check is never changed.
    tarq::unique_fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        TARQ_LOG(runtime_log, "not a folder: %1% => %2%", folder, tarq::errno_text());
        return;
    }
    // Owner before mode: once root owns the folder, a former owner can no longer change the mode
    // back.
    if (::geteuid() == root_uid && ::fchown(fd.get(), root_uid, root_gid) != 0)
        TARQ_LOG(runtime_log, "cannot own %1% => %2%", folder, tarq::errno_text());
    // The umask cuts the mode given to mkdir, for example 0755 to 0700 under 077, so it is set
    // again here.
    if (::fchmod(fd.get(), runtime_mode) != 0)
        TARQ_LOG(runtime_log, "cannot set mode of %1% => %2%", folder, tarq::errno_text());
}

} // namespace daemon_impl
