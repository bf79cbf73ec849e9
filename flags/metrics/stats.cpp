/*
 * Holds the process-wide manager pointer and the helpers that build definitions and send them to a
 * manager. define_enum and define_typed fill in a definition and pass it to lookup_or_define,
 * which returns the manager's statistic only if it matches the request. Until set_manager is
 * called the pointer leads to a fallback manager, and failed requests end at one shared dummy
 * object, so callers of these helpers can use the result without a null test.
 */
#include "flags/metrics/stats.h"

#include <atomic>
#include <cstring>

#include "flags/metrics/statistic.h"

namespace tarq::metric {

namespace {

constexpr uint64_t key_seed = 0xc70f6907;

// MurmurHash64A, the 64-bit hash of the definition key.
uint64_t murmur_hash_64a(const void* data, std::size_t length, uint64_t seed) {
    constexpr uint64_t m = 0xc6a4a7935bd1e995ull;
    constexpr int r = 47;
    const auto* p = static_cast<const uint8_t*>(data);
    uint64_t h = seed ^ (length * m);
    for (std::size_t n = length / 8; n; --n, p += 8) {
        uint64_t k;
        // The name may start at any address, so the 8 bytes are copied rather than read through a
        // cast pointer.
        std::memcpy(&k, p, 8);
        k *= m;
        k ^= k >> r;
        k *= m;
        h ^= k;
        h *= m;
    }
    if (const std::size_t rest = length & 7) {
        uint64_t k = 0;
        // Runs from the last byte down, so the first byte ends up lowest: the bytes a, b, c give a
        // | b << 8 | c << 16.
        for (std::size_t i = rest; i-- > 0;)
            k = (k << 8) | p[i];
        h ^= k;
        h *= m;
    }
    h ^= h >> r;
    h *= m;
    h ^= h >> r;
    return h;
}

class dummy_ifc_ final : public stats_ifc {
  public:
    int32_t version() override { return 2; }
    const stats_definition* definition() override { return nullptr; }
    void add(int32_t, int32_t) override {}
    uint64_t totals(uint32_t* total, uint64_t* sum) override {
        if (total) *total = 0;
        if (sum) *sum = 0;
        return 1;
    }
    bool bucket(uint64_t index, uint32_t* low, uint32_t* high, uint32_t* count) override {
        if (index != 0) return false;
        if (low) *low = 0;
        if (high) *high = 1;
        if (count) *count = 0;
        return true;
    }
    stats_snapshot* snapshot() override { return nullptr; }
    void update_snapshot(stats_snapshot*) override {}
};

dummy_ifc_ g_dummy;

// Answers every definition with the dummy until a manager is installed.
class global final : public stats_ifc_manager_2 {
  public:
    int32_t version() override { return 2; }
    uint64_t definition_key(const stats_definition*) override { return 0; }
    // Definition and factory are ignored, so null is accepted for either.
    stats_ifc* define(const stats_definition*, bool) override { return &g_dummy; }
    stats_ifc* get_or_create(const char*, stats_factory) override { return &g_dummy; }
    stats_ifc* get(uint64_t) override { return nullptr; }
    bool share_handle(uint64_t*, uint32_t*) override { return false; }
    void refresh() override {}
};

global g_fallback;
std::atomic<stats_ifc_manager_2*> g_manager{&g_fallback};

} // namespace

text_view make_text_view(const char* text) {
    return {text ? static_cast<uint32_t>(std::strlen(text)) : 0u, text};
}

stats_ifc* dummy_statistic() {
    return &g_dummy;
}

void set_manager(stats_ifc_manager_2* manager) {
    // The release store pairs with the acquire load in get_manager: a thread that sees the new
    // pointer also sees the manager's finished construction.
    if (manager) g_manager.store(manager, std::memory_order_release);
}

stats_ifc_manager_2* get_manager() {
    return g_manager.load(std::memory_order_acquire);
}

uint64_t definition_key(const stats_definition* d) {
    if (!d || d->size < sizeof(stats_definition) || d->name.length == 0 || !d->name.text) return 0;
    // Negative limits are sign-extended to 64 bits before the shift. For kind 2, min 1 and max 3
    // the three terms are 4, 4 and 24, so the key is the name's hash ^ 24.
    return murmur_hash_64a(d->name.text, d->name.length, key_seed) ^ (uint64_t{d->kind} * 2) ^
           (static_cast<uint64_t>(int64_t{d->min}) << 2) ^
           (static_cast<uint64_t>(int64_t{d->max}) << 3);
}

stats_ifc* lookup_or_define(stats_ifc_manager_2* manager, const stats_definition* definition,
                            bool copy_texts) {
    if (!definition) return &g_dummy;
    stats_ifc* s = manager->define(definition, copy_texts);
    if (!s) return &g_dummy;
    // A manager may hand back a statistic already defined differently. Both keys come from the
    // manager itself, so the comparison holds whatever key rule it uses.
    const stats_definition* got = s->definition();
    if (!got || got->kind != definition->kind ||
        manager->definition_key(definition) != manager->definition_key(got))
        return &g_dummy;
    return s;
}

stats_ifc* define_enum(stats_ifc_manager_2* manager, const char* name, uint32_t value_count) {
    stats_definition d;
    d.name = make_text_view(name);
    d.kind = kind_enum;
    d.min = 1;
    // A count beyond the signed range gives a max below min, which is refused.
    d.max = static_cast<int32_t>(value_count);
    return lookup_or_define(manager, &d, false);
}

stats_ifc* define_typed(stats_ifc_manager_2* manager, uint32_t kind, const char* name) {
    kind_range range{};
    // A kind without a fixed range is turned away before the manager is asked.
    if (!typed_range(kind, range)) return &g_dummy;
    stats_definition d;
    d.name = make_text_view(name);
    d.kind = kind;
    d.min = range.min;
    d.max = range.max;
    return lookup_or_define(manager, &d, false);
}

} // namespace tarq::metric
