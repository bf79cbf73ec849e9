/*
 * Keeps named on/off flags: each is an item found by the normalized form of its name, with a
 * default, a stored value and a count of uses. Adding and declaring both lead to registry_add(),
 * which returns the module's item for a key or creates it. items_ holds the first item made for a
 * key, modules_ the items of each module, and owned_items_ owns them. One recursive lock guards
 * these maps; the listing methods copy what they need under it and call back after releasing it.
 * create_local_registry() fixes the start-up order: storage, known flags, declared items.
 */
#include "foundation/flag/registry.h"

#include <cstring>

#include "foundation/flag/static_item.h"

namespace flag {

namespace {

constexpr const char* note_default_changed = "default changed";
constexpr const char* note_already_removed = "already removed";
constexpr const char* note_tag_changed = "tag changed";
constexpr const char* development_mode_key = "development_mode";

bool is_lower_or_digit(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
bool is_upper(unsigned char c) {
    return c >= 'A' && c <= 'Z';
}

std::atomic<storage_factory> g_storage_factory{nullptr};

} // namespace

// Lowers ASCII letters, keeps digits and turns each run of other bytes into one underscore, with
// none at either end: "--Use EnumPageFiles!" gives use_enumpagefiles. Runs collapse, so at most
// one underscore has to be removed at the end. Bytes outside ASCII count as separators. Null, or
// text without a letter or digit, gives the empty key, which such names then share.
std::string normalize_name(const char* text) {
    std::string key;
    if (!text) return key;
    bool after_word = false;
    for (const char* p = text; *p; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (is_lower_or_digit(c) || is_upper(c)) {
            key += static_cast<char>(is_upper(c) ? c - 'A' + 'a' : c);
            after_word = true;
        } else {
            if (after_word) key += '_';
            after_word = false;
        }
    }
    if (!key.empty() && key.back() == '_') key.pop_back();
    return key;
}

void memory_storage::write(const std::string& key, item_api* item) {
    // An unset value is erased and not kept as 0, because read() already answers 0 for a key that
    // is absent.
    if (item->is_unset())
        values_.erase(key);
    else
        values_[key] = item->value() ? 1 : -1;
}

int32_t memory_storage::read(const std::string& key) {
    auto it = values_.find(key);
    return it == values_.end() ? 0 : it->second;
}

// ---- item ---------------------------------------------------------------------

void item_impl::set(bool unset, bool value) {
    std::lock_guard<std::recursive_mutex> hold(registry_->lock_);
    // The item has to change before the write, since storage takes the new state from the item
    // itself. With set(false, false), stored_ becomes -1 first, and memory_storage then reads it
    // back as set and off.
    stored_.store(unset ? 0 : (value ? 1 : -1), std::memory_order_relaxed);
    registry_->storage_->write(normalize_name(name_), this);
}

// Overrides the item in memory only; storage is not written. Both fields are returned because both
// are overwritten, and restore() puts them back. Nested overrides must be restored in reverse
// order.
item_impl::saved_state item_impl::force(bool on) {
    saved_state saved{stored_.load(std::memory_order_relaxed),
                      removed_.load(std::memory_order_relaxed)};
    removed_.store(false, std::memory_order_relaxed);
    stored_.store(on ? 1 : -1, std::memory_order_relaxed);
    return saved;
}

void item_impl::restore(saved_state state) {
    stored_.store(state.stored, std::memory_order_relaxed);
    removed_.store(state.removed, std::memory_order_relaxed);
}

// ---- module view ----------------------------------------------------------------

// A module's view of the registry: its own items, sharing stored values.
class set_src final : public init_item_api {
  public:
    set_src(init_item_api_impl* registry, const char* module)
        : registry_(registry), module_(module ? module : "") {}

    item_api* get(const char* name) override {
        const std::string key = normalize_name(name);
        std::lock_guard<std::recursive_mutex> hold(registry_->lock_);
        auto& items = registry_->module_map(module_);
        auto it = items.find(key);
        return it == items.end() ? nullptr : it->second;
    }
    item_api* add(bool is_static, const char* tag, const char* name, bool dflt) override {
        return registry_add(registry_, module_, is_static, tag, name, dflt, false, false, false);
    }
    item_api* declare(const char* name, bool dflt) override {
        return registry_add(registry_, module_, true, nullptr, name, dflt, true, false, false);
    }
    item_api* declare_referenced(bool is_static, const char* name, bool dflt) override {
        return registry_add(registry_, module_, is_static, nullptr, name, dflt, false, true, false);
    }
    void for_each(void* context, item_callback callback) override {
        // Unlike the registry's own for_each(), this lists only items the module has used or
        // referenced. Callbacks run on a copy outside the lock, so they can add flags without
        // disturbing the map walk or holding up other threads. The copied pointers stay valid
        // because the registry owns the items.
        std::vector<item_impl*> used;
        {
            std::lock_guard<std::recursive_mutex> hold(registry_->lock_);
            for (auto& [key, item] : registry_->module_map(module_))
                if (item && !item->removed() && (item->use_count() > 0 || item->referenced()))
                    used.push_back(item);
        }
        for (item_impl* item : used)
            callback(context, item->name(), item);
    }
    void store(const char*, item_api*) override {}
    item_api* add_removed(const char*) override { return nullptr; }
    void for_each_removed(void*, item_callback) override {}
    void for_each_note(void*, note_callback) override {}

  private:
    init_item_api_impl* const registry_;
    const std::string module_;
};

// ---- registry -------------------------------------------------------------------

init_item_api_impl::init_item_api_impl(std::unique_ptr<item_storage_api> storage)
    : storage_(std::move(storage)) {
    development_mode_ = storage_->read(development_mode_key) == 1;
}

init_item_api_impl::~init_item_api_impl() = default;

init_item_api_impl::item_map& init_item_api_impl::module_map(const std::string& module) {
    return modules_[module];
}

const char* init_item_api_impl::keep(const char* text) {
    // The returned pointer must outlive later calls, so texts_ has to be a container that does not
    // move its strings as it grows: a short string may hold its characters inside the object.
    return texts_.emplace_back(text).c_str();
}

void registry_note(init_item_api_impl* registry, const std::string& key, const char* note) {
    // A key has one note, and a later one replaces it. If one registry_add() call finds both a
    // changed default and a changed tag, the tag note remains.
    registry->notes_[key] = note;
}

item_impl* registry_add(init_item_api_impl* registry, const std::string& module, bool is_static,
                        const char* tag, const char* name, bool dflt, bool count_use,
                        bool mark_referenced, bool no_default_note) {
    if (!name) name = "";
    const std::string key = normalize_name(name);
    const bool effective = dflt || registry->development_mode_;

    std::lock_guard<std::recursive_mutex> hold(registry->lock_);
    // The lookup enters a null slot for a new key. If creating the item then throws, that slot
    // stays null, which is why the listing methods test the pointer before using it.
    item_impl*& slot = registry->module_map(module)[key];
    if (slot) {
        if (!no_default_note && effective && !slot->default_)
            registry_note(registry, key, note_default_changed);
        if (slot->removed()) registry_note(registry, key, note_already_removed);
    } else {
        item_impl*& first = registry->items_[key];
        const char* kept_tag = tag && !is_static ? registry->keep(tag) : tag;
        std::unique_ptr<item_impl> created;
        // A declaration that says off takes the default of the first item, so declaring false in a
        // module against a table row that is on gives on. Plain add() keeps its own false. The
        // stored value is copied from the first item, without another read from storage.
        if (first) {
            // Known for another module: same stored value, own uses and marks.
            const bool d = !effective && count_use ? first->default_ : effective;
            created =
                std::make_unique<item_impl>(d, first->stored(), kept_tag, first->name_, registry);
        } else {
            const char* kept_name = is_static ? name : registry->keep(name);
            created = std::make_unique<item_impl>(effective, registry->storage_->read(key),
                                                  kept_tag, kept_name, registry);
        }
        // Owned before it is entered, so a failure leaves only empty slots.
        item_impl* item = registry->owned_items_.emplace_back(std::move(created)).get();
        if (!first) first = item;
        slot = item;
    }
    if (tag && !slot->tag_) registry_note(registry, key, note_tag_changed);
    if (count_use) slot->uses_.fetch_add(1, std::memory_order_relaxed);
    if (mark_referenced) slot->referenced_.store(true, std::memory_order_relaxed);
    return slot;
}

item_api* init_item_api_impl::get(const char* name) {
    const std::string key = normalize_name(name);
    std::lock_guard<std::recursive_mutex> hold(lock_);
    auto& items = module_map(own_module_);
    auto it = items.find(key);
    return it == items.end() ? nullptr : it->second;
}

item_api* init_item_api_impl::add(bool is_static, const char* tag, const char* name, bool dflt) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // registry_add() takes the lock again, which works only because it is recursive. Holding it
    // here keeps other threads from queueing sources between creating the item and emptying the
    // queue.
    item_impl* item =
        registry_add(this, own_module_, is_static, tag, name, dflt, false, false, false);
    for (const source_key& source : pending_sources_)
        sources_[source].insert(item);
    pending_sources_.clear();
    return item;
}

item_api* init_item_api_impl::declare(const char* name, bool dflt) {
    // The last argument suppresses the "default changed" note, so a declaration may differ from
    // its table row silently. A module's view passes false there and does record it.
    return registry_add(this, own_module_, true, nullptr, name, dflt, true, false, true);
}

item_api* init_item_api_impl::declare_referenced(bool is_static, const char* name, bool dflt) {
    return registry_add(this, own_module_, is_static, nullptr, name, dflt, false, true, true);
}

item_api* init_item_api_impl::add_removed(const char* name) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    item_impl* item =
        registry_add(this, own_module_, true, nullptr, name, true, false, false, false);
    item->removed_.store(true, std::memory_order_relaxed);
    return item;
}

item_impl* init_item_api_impl::find_or_create(const char* name) {
    // The name may be a temporary, so it is passed as not static and gets copied. An unknown name
    // becomes an item with default off; no use is counted.
    return registry_add(this, own_module_, false, nullptr, name, false, false, false, true);
}

void init_item_api_impl::for_each(void* context, item_callback callback) {
    std::vector<item_impl*> listed;
    {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        for (auto& [key, item] : items_)
            if (item && !item->removed()) listed.push_back(item);
    }
    for (item_impl* item : listed)
        callback(context, item->name(), item);
}

void init_item_api_impl::for_each_removed(void* context, item_callback callback) {
    std::vector<item_impl*> listed;
    {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        for (auto& [key, item] : items_)
            if (item && item->removed()) listed.push_back(item);
    }
    for (item_impl* item : listed)
        callback(context, item->name(), item);
}

void init_item_api_impl::store(const char* name, item_api* item) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    storage_->write(normalize_name(name), item);
}

void init_item_api_impl::for_each_note(void* context, note_callback callback) {
    std::vector<std::pair<std::string, item_impl*>> listed;
    {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        for (auto& [key, note] : notes_) {
            // Notes are copied as strings, so the text passed to the callback is valid only during
            // that call.
            auto it = items_.find(key);
            if (it != items_.end() && it->second) listed.emplace_back(note, it->second);
        }
    }
    for (auto& [note, item] : listed)
        callback(context, note.c_str(), item->name(), item);
}

init_item_api* init_item_api_impl::create_api_module(const char* module_name) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // Each call makes a new view, owned by the registry. Views with the same module name share one
    // set of items.
    return views_.emplace_back(std::make_unique<set_src>(this, module_name)).get();
}

void init_item_api_impl::add_source(const char* module_path, const char* language) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    pending_sources_.emplace_back(module_path ? module_path : "", language ? language : "");
}

void init_item_api_impl::for_each_source(void* context, source_callback callback) {
    std::vector<std::pair<source_key, item_impl*>> listed;
    {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        for (auto& [source, items] : sources_)
            for (item_impl* item : items)
                listed.emplace_back(source, item);
    }
    for (auto& [source, item] : listed)
        callback(context, item->name(), source.first.c_str(), source.second.c_str());
}

void init_item_api_impl::for_each_module(void* context, module_callback callback) {
    std::vector<std::pair<std::string, item_impl*>> listed;
    {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        for (auto& [module, items] : modules_)
            for (auto& [key, item] : items)
                if (item && !item->removed()) listed.emplace_back(module, item);
    }
    for (auto& [module, item] : listed)
        callback(context, item->name(), module.c_str());
}

// ---- local registry ---------------------------------------------------------------

void set_storage_factory(storage_factory factory) {
    g_storage_factory.store(factory);
}

init_item_api_v1* create_local_registry(const char* path) {
    // The factory is read once, so setting one later affects only registries created afterwards.
    // It must not return null, as the constructor reads development mode from the storage at once.
    // Without a factory the path is ignored and values last only as long as the process.
    const storage_factory factory = g_storage_factory.load();
    std::unique_ptr<item_storage_api> storage =
        factory ? factory(path) : std::make_unique<memory_storage>();
    auto registry = std::make_unique<init_item_api_impl>(std::move(storage));
    register_known_flags(registry.get());
    bind_pending_items(registry.get());
    return registry.release(); // lives until the process ends
}

} // namespace flag
