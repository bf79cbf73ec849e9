// The library's own flag module: one item per flag and module, decided by the
// compiled-in table, the declarations and the stored values, with notes about
// conflicting declarations. Built only when the host gives no flag module.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "foundation/flag/item_api.h"

namespace flag {

class init_item_api_impl;
class set_src;

// The key of a flag text: its words in lower case joined by single "_".
std::string normalize_name(const char* text);

class item_impl final : public item_api {
  public:
    item_impl(bool dflt, int32_t stored, const char* tag, const char* name,
              init_item_api_impl* registry)
        : default_(dflt), stored_(stored), tag_(tag), name_(name), registry_(registry) {}

    int32_t version() override { return 2; }
    // Read without the registry's lock while set() may write: atomic fields.
    bool value() override {
        if (removed_.load(std::memory_order_relaxed)) return true;
        const int32_t s = stored_.load(std::memory_order_relaxed);
        return s != 0 ? s > 0 : default_;
    }
    bool is_unset() override { return stored_.load(std::memory_order_relaxed) == 0; }
    void set(bool unset, bool value) override;
    const char* tag() override { return tag_; }
    uint32_t use_count() override { return uses_.load(std::memory_order_relaxed); }
    bool referenced() override { return referenced_.load(std::memory_order_relaxed); }
    bool default_value() override { return default_; }

    const char* name() const { return name_; }
    int32_t stored() const { return stored_.load(std::memory_order_relaxed); }
    bool removed() const { return removed_.load(std::memory_order_relaxed); }

    // Test support: decide the value in memory only, bypassing the storage.
    struct saved_state {
        int32_t stored;
        bool removed;
    };
    saved_state force(bool on);
    void restore(saved_state state);

  private:
    friend item_impl* registry_add(init_item_api_impl*, const std::string&, bool, const char*,
                                   const char*, bool, bool, bool, bool);
    friend class init_item_api_impl;

    const bool default_;
    std::atomic<int32_t> stored_;
    std::atomic<bool> removed_{false};
    std::atomic<bool> referenced_{false};
    std::atomic<uint32_t> uses_{0};
    const char* const tag_;
    const char* const name_;
    init_item_api_impl* const registry_;
};

class init_item_api_impl final : public init_item_api_v1 {
  public:
    // Takes ownership of the storage; reads "development_mode" from it.
    explicit init_item_api_impl(std::unique_ptr<item_storage_api> storage);
    ~init_item_api_impl();

    item_api* get(const char* name) override;
    item_api* add(bool is_static, const char* tag, const char* name, bool dflt) override;
    item_api* declare(const char* name, bool dflt) override;
    item_api* declare_referenced(bool is_static, const char* name, bool dflt) override;
    void for_each(void* context, item_callback callback) override;
    void store(const char* name, item_api* item) override;
    item_api* add_removed(const char* name) override;
    void for_each_removed(void* context, item_callback callback) override;
    void for_each_note(void* context, note_callback callback) override;
    int32_t version() override { return 1; }
    init_item_api* create_api_module(const char* module_name) override;
    void add_source(const char* module_path, const char* language) override;
    void for_each_source(void* context, source_callback callback) override;
    void for_each_module(void* context, module_callback callback) override;

    bool development_mode() const { return development_mode_; }
    // The item of a flag in the own module, created (default off) when missing.
    item_impl* find_or_create(const char* name);

  private:
    friend class item_impl;
    friend class set_src;
    friend item_impl* registry_add(init_item_api_impl*, const std::string&, bool, const char*,
                                   const char*, bool, bool, bool, bool);
    friend void registry_note(init_item_api_impl*, const std::string&, const char*);

    using item_map = std::map<std::string, item_impl*>;
    using source_key = std::pair<std::string, std::string>;

    item_map& module_map(const std::string& module);
    const char* keep(const char* text); // a private copy, never freed before the registry

    std::recursive_mutex lock_;
    std::unique_ptr<item_storage_api> storage_;
    item_map items_;
    std::map<std::string, item_map> modules_;
    std::map<std::string, std::string> notes_;
    std::map<source_key, std::set<item_impl*>> sources_;
    std::vector<source_key> pending_sources_;
    bool development_mode_ = false;
    const std::string own_module_ = "exe";

    std::vector<std::unique_ptr<item_impl>> owned_items_;
    std::vector<std::unique_ptr<set_src>> views_;
    std::deque<std::string> texts_;
};

// The core of every adding and declaring operation.
item_impl* registry_add(init_item_api_impl* registry, const std::string& module, bool is_static,
                        const char* tag, const char* name, bool dflt, bool count_use,
                        bool mark_referenced, bool no_default_note);
// Records a note for a key, replacing an earlier one; the caller holds the lock.
void registry_note(init_item_api_impl* registry, const std::string& key, const char* note);

// Stored values of a process without a configuration store: written values
// are kept for this process only.
class memory_storage final : public item_storage_api {
  public:
    explicit memory_storage(std::map<std::string, int32_t> values = {})
        : values_(std::move(values)) {}
    void write(const std::string& key, item_api* item) override;
    int32_t read(const std::string& key) override;
    const std::map<std::string, int32_t>& values() const { return values_; }

  private:
    std::map<std::string, int32_t> values_;
};

// Where the local registry keeps stored values. Without a factory it keeps
// them in memory only (nothing stored at start), as in a process that has no
// configuration store linked in.
using storage_factory = std::unique_ptr<item_storage_api> (*)(const char* path);
void set_storage_factory(storage_factory factory);

// Builds the local registry over the stored values under path, fills it from
// the compiled-in table and binds the pending items to it. Never freed.
init_item_api_v1* create_local_registry(const char* path);

// The compiled-in table.
void register_known_flags(init_item_api_v1* registry);

} // namespace flag
