// Runtime start-up shared by the fuzz targets (built-in services and netbuf table).
#pragma once

#include "foundation/abi/runtime.h"

inline bool fuzz_start() {
    static const bool started = tarq::startup(nullptr);
    return started;
}
