// Test support: forces one flag on or off for the life of the object, so a
// test can run both branches of the code that tests it. Every declaration of
// the flag sees the forced value; nothing is written to the stored values.
// Nested guards on one flag restore in reverse order.
//
//     flag::testing::scoped_flag off("2024-05-17 PELMORA-6616 wayland streaming", false);
//
// Code that reads its flag once (at creation, or in a once-initialised
// static) sees the value that held at that moment.
#pragma once

#include "foundation/flag/registry.h"

namespace flag::testing {

class scoped_flag {
  public:
    // Throws tarq::exception when the flags are decided by a host module.
    scoped_flag(const char* name, bool on);
    ~scoped_flag();
    scoped_flag(const scoped_flag&) = delete;
    scoped_flag& operator=(const scoped_flag&) = delete;

  private:
    item_impl* item_;
    item_impl::saved_state saved_;
};

} // namespace flag::testing
