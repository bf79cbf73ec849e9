// Named, typed statistics: counters and histograms fed with (value, count)
// from any thread without locks. Definitions go to the current metrics
// manager (the host's "metrics_ifc", or the local manager over the shared
// region); a refused definition yields a dummy statistic, never an error.
//
//     static tarq::metric::stats_ifc* const s = tarq::metric::get_manager()->get_or_create(
//         "desktop.events", [](const char* name) {
//             return tarq::metric::define_enum(tarq::metric::get_manager(), name, 2);
//         });
//     s->add(1, 1);
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarq::metric {

struct text_view {
    uint32_t length = 0;
    const char* text = nullptr;
};

// Exchanged with the host's manager: the layout is fixed.
struct stats_definition {
    uint32_t size = sizeof(stats_definition);
    uint32_t reserved = 0;
    text_view name;
    text_view unit;    // empty: the kind's preset
    uint32_t kind = 0; // 1 to 12
    int32_t min = 0;
    int32_t max = 0;
    uint32_t buckets = 0; // 0: the kind's preset
};
static_assert(sizeof(text_view) == 16);
static_assert(offsetof(stats_definition, name) == 8);
static_assert(offsetof(stats_definition, unit) == 24);
static_assert(offsetof(stats_definition, kind) == 40);
static_assert(offsetof(stats_definition, min) == 44);
static_assert(offsetof(stats_definition, max) == 48);
static_assert(offsetof(stats_definition, buckets) == 52);
static_assert(sizeof(stats_definition) == 56);

text_view make_text_view(const char* text);

// Kinds of statistic.
enum : uint32_t {
    kind_linear = 1,
    kind_enum = 2,
    kind_event = 3,
    kind_bool = 4,
    kind_num = 5,
    kind_ms = 6,
    kind_us = 7,
    kind_count = 8,
    kind_count_2000 = 9,
    kind_count_200 = 10,
    kind_us_200000 = 11,
    kind_ms_2000 = 12,
};

// Released by the caller with free(): n counts follow the header.
struct stats_snapshot {
    uint64_t n;
    uint32_t total;
    uint32_t reserved;
    uint64_t sum;
    uint32_t counts[1];
};
static_assert(offsetof(stats_snapshot, total) == 8);
static_assert(offsetof(stats_snapshot, sum) == 16);
static_assert(offsetof(stats_snapshot, counts) == 24);

class stats_ifc {
  public:
    virtual ~stats_ifc() = default;
    virtual int32_t version() = 0; // 2
    virtual const stats_definition* definition() = 0;
    virtual void add(int32_t value, int32_t count) = 0;
    // Returns the bucket count.
    virtual uint64_t totals(uint32_t* total, uint64_t* sum) = 0;
    // [low, high) and count of a bucket; false past the last one.
    virtual bool bucket(uint64_t index, uint32_t* low, uint32_t* high, uint32_t* count) = 0;
    virtual stats_snapshot* snapshot() = 0;
    // Refills a snapshot made for the same bucket count; leaves others alone.
    virtual void update_snapshot(stats_snapshot* snapshot) = 0;
};

using stats_factory = stats_ifc* (*)(const char* name);

class stats_ifc_manager {
  public:
    virtual int32_t version() = 0;

  protected:
    ~stats_ifc_manager() = default;
};

// Managers live until the process ends: the interface has no destructor slot.
class stats_ifc_manager_2 : public stats_ifc_manager {
  public:
    virtual uint64_t definition_key(const stats_definition* definition) = 0;
    virtual stats_ifc* define(const stats_definition* definition, bool copy_texts) = 0;
    virtual stats_ifc* get_or_create(const char* name, stats_factory factory) = 0;
    virtual stats_ifc* get(uint64_t index) = 0;
    virtual bool share_handle(uint64_t* handle, uint32_t* size) = 0;
    virtual void refresh() = 0;

  protected:
    ~stats_ifc_manager_2() = default;
};

// Installs the current manager; null is ignored.
void set_manager(stats_ifc_manager_2* manager);
// The current manager: the fallback one until a manager is installed.
stats_ifc_manager_2* get_manager();

// The manager's define, or the dummy statistic unless the result has the
// requested kind and the same definition key.
stats_ifc* lookup_or_define(stats_ifc_manager_2* manager, const stats_definition* definition,
                            bool copy_texts);
stats_ifc* define_enum(stats_ifc_manager_2* manager, const char* name, uint32_t value_count);
// Kinds 4 to 12 with the kind's fixed range; any other kind gives the dummy.
stats_ifc* define_typed(stats_ifc_manager_2* manager, uint32_t kind, const char* name);

// The statistic that ignores everything.
stats_ifc* dummy_statistic();

// Definition key: H(name) ^ kind * 2 ^ min << 2 ^ max << 3 (64 bits), H being
// MurmurHash64A with seed 0xc70f6907; 0 for no definition or an empty name.
uint64_t definition_key(const stats_definition* definition);

} // namespace tarq::metric
