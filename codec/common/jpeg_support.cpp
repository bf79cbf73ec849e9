#include "codec/common/jpeg_support.h"

#include <mutex>

#include "foundation/base/exception.h"
#include "foundation/log/log.h"

namespace vask {

namespace {

const tarq::log_ctx vask_log("vask");

// Unwinds through libjpeg's frames back to the coder, which aborts the
// library object before the exception leaves it.
[[noreturn]] void throw_text(j_common_ptr info) {
    throw tarq::exception(static_cast<jpeg_errors*>(info->err)->text);
}

void stay_silent(j_common_ptr) {}

#define VASK_STR2(x) #x
#define VASK_STR(x) VASK_STR2(x)

} // namespace

void install_jpeg_errors(jpeg_errors& err, const char* text) {
    jpeg_std_error(&err);
    err.error_exit = throw_text;
    err.output_message = stay_silent;
    err.text = text;
}

void log_jpeg_version_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        TARQ_LOG(vask_log, "using jpeg version: %1%", std::string(VASK_STR(LIBJPEG_TURBO_VERSION)));
    });
}

} // namespace vask
