/*
 * Keeps one item for each flag name and hands plug-ins pointers to it. Declaring and overriding
 * both go through find_or_add, so either may come first and both reach the same item. Items are
 * not removed while the module lives, which keeps those pointers good.
 */
#include "host/flag_module.h"

#include "host/stand_in_host.h"

namespace host {

// Values change under a plug-in that reads them from any thread: atomics.
class flag_module::item final : public flag::item_api {
  public:
    explicit item(bool dflt) : default_(dflt) {}
    int32_t version() override { return 1; }
    bool value() override {
        // Loaded once, so that a set from another thread cannot fall between the test and the use.
        // -1 means no override: with default true, 0 reads false and -1 reads true.
        const int o = override_.load();
        return o < 0 ? default_.load() : o == 1;
    }
    bool is_unset() override { return override_.load() < 0; }
    void set(bool unset, bool value) override { override_.store(unset ? -1 : value ? 1 : 0); }
    const char* tag() override { return nullptr; }
    uint32_t use_count() override { return 0; }
    bool referenced() override { return true; }
    bool default_value() override { return default_.load(); }
    void set_default(bool dflt) { default_.store(dflt); }

  private:
    std::atomic<bool> default_;
    std::atomic<int> override_{-1};
};

flag_module::flag_module() = default;
flag_module::~flag_module() = default;

flag_module::item& flag_module::find_or_add(const std::string& name, bool dflt) {
    std::lock_guard<std::mutex> g(lock_);
    auto& slot = items_[name];
    // A new name gets an empty slot from the lookup above; for a known one dflt is ignored.
    if (!slot) slot = std::make_unique<item>(dflt);
    return *slot;
}

void flag_module::set_override(const std::string& name, bool on) {
    // For a name not yet declared, on serves as the default too, until declare replaces it.
    find_or_add(name, on).set(false, on);
}

void flag_module::offer_to(stand_in_host& host) {
    host.set_flag_api(static_cast<flag::init_item_api*>(this));
    host.offer_interface("tarq_flag_api", static_cast<flag::flag_api_ifc*>(this));
}

std::vector<std::string> flag_module::declared() const {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<std::string> out;
    for (const auto& [name, i] : items_)
        out.push_back(name);
    return out;
}

flag::item_api* flag_module::get(const char* name) {
    std::lock_guard<std::mutex> g(lock_);
    // A null name is looked up as the empty one, and a miss adds nothing.
    auto it = items_.find(name ? name : "");
    return it == items_.end() ? nullptr : it->second.get();
}

flag::item_api* flag_module::add(bool, const char*, const char* name, bool dflt) {
    return declare(name, dflt);
}

flag::item_api* flag_module::declare(const char* name, bool dflt) {
    item& i = find_or_add(name ? name : "", dflt);
    // An override made before the declaration keeps its value; the default is the plug-in's.
    i.set_default(dflt);
    return &i;
}

flag::item_api* flag_module::declare_referenced(bool, const char* name, bool dflt) {
    return declare(name, dflt);
}

} // namespace host
