/*
 * Turns a metric definition into a statistic whose counters live in the shared region or, failing
 * that, in private memory. define checks the definition, place finds the counters and
 * make_statistic wraps them; unusable input or a failure yields dummy_. Only get_or_create and
 * refresh fill the name map and the index, so what define makes is reached just through the
 * returned pointer. refresh works the other way round and builds statistics from data blocks
 * already in the region.
 */
#include "flags/metrics/manager_implementation.h"

#include <cstring>
#include <set>

#include "flags/metrics/statistic.h"
#include "foundation/log/log.h"

namespace tarq::metric {

namespace {

constexpr log_ctx refresh_log("metric");
constexpr uint32_t entry_block_size = 32;
constexpr uint32_t min_data_block_size = 48;

// Stored byte for byte as the payload of an entry block and compared by find_block as 16 raw
// bytes, so field order, widths and the absence of padding belong to the shared format.
struct entry_key {
    uint32_t kind;
    uint32_t buckets;
    int32_t min;
    int32_t max;
};
static_assert(sizeof(entry_key) == 16);

std::string_view view_of(const text_view& t) {
    return {t.text, t.length};
}

} // namespace

manager_implementation::manager_implementation() : dummy_(dummy_statistic()) {}

manager_implementation::~manager_implementation() = default;

// The qualifier picks the free function; an unqualified call would find this member and recurse
// without end.
uint64_t manager_implementation::definition_key(const stats_definition* definition) {
    return metric::definition_key(definition);
}

// refresh_walk calls this with lock_ already held, which works because the mutex is recursive. The
// returned pointer survives growth of owned_, as only the unique_ptrs move.
stats_ifc* manager_implementation::keep(std::unique_ptr<stats_ifc> statistic) {
    lock_guard hold(lock_);
    return owned_.emplace_back(std::move(statistic)).get();
}

// The caller holds lock_. A deque leaves its strings in place on emplace_back, so earlier c_str
// pointers stay valid; in a vector, short strings stored inside the object would move.
const char* manager_implementation::keep_text(const text_view& text) {
    return private_texts_.emplace_back(view_of(text)).c_str();
}

stats_ifc* manager_implementation::define(const stats_definition* d, bool copy_texts) {
    if (!d || d->size != sizeof(stats_definition) || d->name.length == 0 || !d->name.text ||
        (d->kind == kind_enum && d->min != 1))
        return dummy_;
    try {
        stats_definition copy = *d;
        // intern_string adds no empty text, so a metric without a unit takes the preset of its
        // kind.
        if (copy.unit.length == 0)
            copy.unit = make_text_view(preset_unit(copy.kind));
        else if (!copy.unit.text)
            return dummy_;
        // 64 bits: a preset from an extreme range must not wrap into a small count.
        const int64_t buckets =
            copy.buckets ? copy.buckets : preset_buckets(copy.kind, copy.min, copy.max);
        if (buckets <= 0 || buckets > max_buckets) return dummy_;
        copy.buckets = static_cast<uint32_t>(buckets);

        void* counters = place(copy, copy.buckets, copy_texts);
        std::unique_ptr<stats_ifc> statistic = make_statistic(copy, counters);
        return statistic ? keep(std::move(statistic)) : dummy_;
    } catch (...) {
        return dummy_;
    }
}

void* manager_implementation::place(stats_definition& d, uint32_t buckets, bool copy_texts) {
    // On success d's texts already point into the region, so copy_texts matters just for the
    // private path below. Without it d keeps the caller's own pointers there.
    if (void* counters = place_in_region(d, buckets)) return counters;
    auto storage = std::make_unique<uint64_t[]>((counter_bytes(buckets) + 7) / 8); // zeroed
    lock_guard hold(lock_);
    void* counters = private_counters_.emplace_back(std::move(storage)).get();
    if (copy_texts) {
        d.name.text = keep_text(d.name);
        d.unit.text = keep_text(d.unit);
    }
    return counters;
}

uint32_t manager_implementation::upsert_entry(const stats_definition& d, uint32_t buckets) {
    const entry_key key{d.kind, buckets, d.min, d.max};
    if (const uint32_t found = region_.find_block(tag_entry, &key)) {
        const block_header* block = region_.block_at(found, true);
        if (block && region::load_header(block).size == entry_block_size) return found;
        report_internal_error("upsert failed", found);
    }
    block_header* block = region_.block_alloc(sizeof key, tag_entry);
    if (!block) return 0;
    if (region::load_header(block).size < entry_block_size) {
        report_internal_error("allocation failed", 0);
        return 0;
    }
    // The key must be in place before complete, because other processes may read the payload as
    // soon as the state is set.
    std::memcpy(region::payload(block), &key, sizeof key);
    region::complete(block);
    return region_.block_offset(block);
}

void* manager_implementation::place_in_region(stats_definition& d, uint32_t buckets) {
    if (!region_.valid()) return nullptr;
    // intern_string gives 0 for a text it cannot store and read_string finds nothing at 0, so one
    // test below covers both. A failed call leaves d unchanged, so place can still copy the
    // caller's texts.
    const uint32_t name_at = region_.intern_string(view_of(d.name));
    const uint32_t unit_at = region_.intern_string(view_of(d.unit));
    const auto name = region_.read_string(name_at);
    const auto unit = region_.read_string(unit_at);
    if (!name || !unit) return nullptr;
    const uint32_t entry_at = upsert_entry(d, buckets);
    if (!entry_at) return nullptr;

    // The data block refers to its texts and shape by offset. The fourth word needs a fixed value
    // because find_block compares all 16 bytes.
    const uint32_t key[4] = {name_at, unit_at, entry_at, 0};
    const uint32_t required = data_block_size(buckets);
    block_header* block = nullptr;
    if (const uint32_t found = region_.find_block(tag_data, key)) {
        block_header* b = region_.block_at(found, true);
        if (b && region::load_header(b).size == required)
            block = b;
        else
            report_internal_error("upsert failed", found);
    }
    if (!block) {
        // Must come to data_block_size after block_alloc adds the header and rounds, or the size
        // test on reuse would fail. For 10 buckets: 68 + 16 + 15 = 99, rounded down to 96;
        // data_block_size has 40 + 59 = 99, also 96.
        block = region_.block_alloc(4 * buckets + 28, tag_data);
        if (!block) return nullptr;
        if (region::load_header(block).size < 32) {
            report_internal_error("allocation failed", 0);
            return nullptr;
        }
        std::memcpy(region::payload(block), key, sizeof key);
        region::complete(block);
    }
    if (!region::is_complete(block) || region::load_header(block).size < min_data_block_size)
        return nullptr;
    d.name = {static_cast<uint32_t>(name->size()), name->data()};
    d.unit = {static_cast<uint32_t>(unit->size()), unit->data()};
    return reinterpret_cast<uint8_t*>(block) + data_counters_offset;
}

stats_ifc* manager_implementation::get_or_create(const char* name, stats_factory factory) {
    if (!name) return nullptr;
    try {
        lock_guard hold(lock_);
        if (auto it = names_.find(name); it != names_.end()) return it->second;
        if (!factory) return nullptr;
        stats_ifc* statistic = factory(name);
        // A factory that returns null settles the name on dummy_: later calls find it and do not
        // run the factory again.
        if (!statistic) statistic = dummy_;
        index_.push_back(statistic);
        names_.emplace(name, statistic);
        return statistic;
    } catch (...) {
        return dummy_;
    }
}

stats_ifc* manager_implementation::get(uint64_t index) {
    // Entries are appended and never removed, so an index keeps its meaning and a caller can count
    // up until null.
    lock_guard hold(lock_);
    return index < index_.size() ? index_[index] : nullptr;
}

bool manager_implementation::share_handle(uint64_t* handle, uint32_t* size) {
    lock_guard hold(lock_);
    return region_.share_handle(handle, size);
}

void manager_implementation::refresh() {
    try {
        refresh_walk();
    } catch (...) {
        tarq::log_dropped("metrics", "out of memory: what was registered so far stays");
    }
}

void manager_implementation::refresh_walk() {
    if (!region_.valid()) return;
    // Offsets accepted so far in this walk. A data block may refer just to texts and entries that
    // come before it; a bad reference, a malformed block or an unknown tag returns false and ends
    // the whole walk.
    std::set<uint32_t> strings;
    std::map<uint32_t, entry_key> entries;
    uint32_t updated = 0, made = 0;

    region_.walk([&](uint32_t offset, block_header* block) {
        const block_header h = region::load_header(block);
        const uint8_t* payload = region::payload(block);
        switch (h.tag) {
        case tag_string:
            if (!region_.read_string(offset)) return false;
            strings.insert(offset);
            return true;
        case tag_entry: {
            if (region_.block_offset(block) != offset || h.size != entry_block_size) return false;
            entry_key e;
            std::memcpy(&e, payload, sizeof e);
            // The same bounds as define(): a foreign writer may have put anything here.
            if (e.buckets < 1 || e.buckets > max_buckets || e.min > e.max) return false;
            entries[offset] = e;
            return true;
        }
        case tag_data: {
            if (region_.block_offset(block) != offset || h.size < min_data_block_size) return false;
            uint32_t key[4];
            std::memcpy(key, payload, sizeof key);
            auto entry = entries.find(key[2]);
            // The block size must fit the entry's bucket count, or the statistic could count past
            // the end of its block.
            if (!strings.count(key[0]) || !strings.count(key[1]) || entry == entries.end() ||
                h.size != data_block_size(entry->second.buckets))
                return false;
            ++updated;
            const std::string_view name = *region_.read_string(key[0]);
            const std::string_view unit = *region_.read_string(key[1]);
            stats_definition d;
            d.name = {static_cast<uint32_t>(name.size()), name.data()};
            d.unit = {static_cast<uint32_t>(unit.size()), unit.data()};
            d.kind = entry->second.kind;
            d.buckets = entry->second.buckets;
            d.min = entry->second.min;
            d.max = entry->second.max;

            lock_guard hold(lock_);
            // A registered name keeps its statistic, so a repeated refresh adds just new names.
            // The block still counts as updated.
            if (names_.count(std::string(name))) return true;
            std::unique_ptr<stats_ifc> statistic =
                make_statistic(d, reinterpret_cast<uint8_t*>(block) + data_counters_offset);
            if (!statistic) return false;
            stats_ifc* kept = keep(std::move(statistic));
            index_.push_back(kept);
            names_.emplace(name, kept);
            ++made;
            return true;
        }
        default:
            return false;
        }
    });
    if (updated) TARQ_LOG(refresh_log, "updated: %1% new: %2%", updated, made);
}

} // namespace tarq::metric
