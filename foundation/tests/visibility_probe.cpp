// A shared library that uses the foundation and exports one entry point.
#include "foundation/base/exception.h"
#include "foundation/text/format.h"

extern "C" __attribute__((visibility("default"))) int tarq_visibility_probe_entry() {
    try {
        throw tarq::exception::error_in(tarq::format("probe %1%", 1));
    } catch (const tarq::exception& e) {
        return static_cast<int>(e.message().size());
    }
}
