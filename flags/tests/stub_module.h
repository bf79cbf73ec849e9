// Test support: a flag module whose operations do nothing, for fakes that
// override the few they need.
#pragma once

#include "foundation/flag/item_api.h"

namespace flag::testing {

class stub_module : public init_item_api {
  public:
    item_api* get(const char*) override { return nullptr; }
    item_api* add(bool, const char*, const char*, bool) override { return nullptr; }
    item_api* declare(const char*, bool) override { return nullptr; }
    item_api* declare_referenced(bool, const char*, bool) override { return nullptr; }
    void for_each(void*, item_callback) override {}
    void store(const char*, item_api*) override {}
    item_api* add_removed(const char*) override { return nullptr; }
    void for_each_removed(void*, item_callback) override {}
    void for_each_note(void*, note_callback) override {}
};

} // namespace flag::testing
