// One step of a runner's teardown. The steps release independent things (the
// host's callbacks, watches, the transport), so a failing one is logged and
// must not keep the later ones from running.
#pragma once

#include "foundation/base/exception.h"
#include "foundation/log/log.h"

namespace desktop {

template <class F> void teardown_step(const tarq::log_ctx& ctx, const char* what, F&& step) {
    try {
        step();
    } catch (const tarq::exception& e) {
        TARQ_LOG(ctx, "%1% failed: %2%", what, e.what());
    } catch (...) {
        TARQ_LOG(ctx, "%1% failed", what);
    }
}

} // namespace desktop
