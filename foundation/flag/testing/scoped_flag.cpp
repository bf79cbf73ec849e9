/*
 * Resolves the flag to its local registry item, running the bootstrap if needed, and holds the
 * forced state until the guard ends.
 */
#include "foundation/flag/testing/scoped_flag.h"

#include "foundation/base/exception.h"
#include "foundation/flag/static_item.h"

namespace flag::testing {

namespace {

item_impl* local_item(const char* name) {
    auto* registry = dynamic_cast<init_item_api_impl*>(bootstrap_api());
    // Also thrown when bootstrap_api() answers null, since the cast passes null through.
    if (!registry) throw tarq::exception("scoped_flag: flags are decided by the host");
    return registry->find_or_create(name);
}

} // namespace

scoped_flag::scoped_flag(const char* name, bool on) : item_(local_item(name)) {
    saved_ = item_->force(on);
}

scoped_flag::~scoped_flag() {
    item_->restore(saved_);
}

} // namespace flag::testing
