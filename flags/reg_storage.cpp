/*
 * Keeps flag values as texts in the configuration store, with a map filled at construction that
 * answers reads, while each write updates both the map and the store.
 */
#include "flags/reg_storage.h"

#include <memory>

#include "foundation/flag/registry.h"
#include "foundation/fs/config_store.h"

namespace flag {

namespace {

constexpr const char* text_on = "true";
constexpr const char* text_off = "false";

std::unique_ptr<item_storage_api> make_system_storage(const char* path) {
    return std::make_unique<reg_storage>(path, true);
}

} // namespace

reg_storage::reg_storage(const std::string& path, bool system_scope)
    : path_(path), scope_(system_scope ? tarq::config_scope_system : tarq::config_scope_user) {
    tarq::list_config_ex(scope_, path_, cache_);
}

// Gives 0 for nothing stored, 1 for on and -1 for off; a text other than "true" counts as off.
int32_t reg_storage::read(const std::string& key) {
    auto it = cache_.find(key);
    if (it == cache_.end() || it->second.empty()) return 0;
    return it->second == text_on ? 1 : -1;
}

// The registry's lock is held: writes of one registry are serialised.
void reg_storage::write(const std::string& key, item_api* item) {
    const std::string text = item->is_unset() ? "" : (item->value() ? text_on : text_off);
    if (text.empty())
        cache_.erase(key);
    else
        cache_[key] = text;
    // An unset item is written as an empty text, which read treats as nothing stored after the
    // next load.
    tarq::set_config_string_ex(scope_, path_ + "/" + key, text, false);
}

void use_stored_values() {
    set_storage_factory(make_system_storage);
}

} // namespace flag
