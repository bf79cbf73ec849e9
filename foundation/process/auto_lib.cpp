#include "foundation/process/auto_lib.h"

#include <dlfcn.h>

#include "foundation/base/exception.h"
#include "foundation/fs/file_system.h"
#include "foundation/log/log.h"

namespace tarq {

namespace {
constexpr log_ctx dlopen_log("dlopen");
}

// Loading by absolute path instead of changing into the library's folder:
// the working folder belongs to the whole process and other threads.
auto_lib::auto_lib(const std::string& file, bool from_own_dir) {
    const std::string path = from_own_dir ? expand_filename(file) : file;
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!handle_) {
        const char* error = ::dlerror();
        TARQ_LOG(dlopen_log, "error loading %1%: %2%", file, std::string(error ? error : ""));
        throw exception::error_in("auto_lib");
    }
}

} // namespace tarq
