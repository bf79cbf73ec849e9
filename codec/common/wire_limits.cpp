/*
 * Turns a failed bound check into an exception carrying the caller's text, so callers test no
 * result.
 */
#include "codec/common/wire_limits.h"

#include "foundation/base/checked.h"
#include "foundation/base/exception.h"

namespace vask {

void require_length(uint64_t n, uint64_t cap, const char* error_text) {
    if (!tarq::checked::fits(n, cap)) throw tarq::exception(error_text);
}

} // namespace vask
