/*
 * Turns a definition and a block of raw counter storage into a statistic whose bucket rule is
 * fixed at compile time by a shape type. make_statistic checks the definition against its kind and
 * picks the shape; after that, add asks the shape for a bucket and updates the counters, while
 * totals, bucket and the snapshot calls read them back. The object does not own the storage, which
 * must outlive it. Unknown kinds, and wrong bucket counts of kinds other than linear and enum, are
 * counted in a statistic that comes from the current manager.
 */
#include "flags/metrics/statistic.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace tarq::metric {

namespace {

constexpr int32_t error_unknown_kind = 2;
constexpr int32_t error_bucket_count = 3;
constexpr uint32_t max_snapshot_buckets = 255;

// Counters may live in the shared region, written by other processes too:
// every access is atomic.
class counters {
  public:
    explicit counters(void* storage) : p_(static_cast<uint8_t*>(storage)) {}

    // Bucket 2 lives at byte 20: 12 bytes of sum and total, then 4 per bucket. The index must be
    // below the bucket count the storage was sized for. A negative count wraps modulo 2^32 and so
    // subtracts.
    void add(uint32_t bucket, int32_t count) const {
        u32(12 + 4 * bucket).fetch_add(static_cast<uint32_t>(count), std::memory_order_relaxed);
        u32(8).fetch_add(static_cast<uint32_t>(count), std::memory_order_relaxed);
    }
    void add_sum(int32_t value, int32_t count) const {
        const int64_t product = int64_t{value} * int64_t{count}; // cannot overflow
        // A negative product is added modulo 2^64, so value -3 with count 2 takes 6 off the sum.
        std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(p_))
            .fetch_add(static_cast<uint64_t>(product), std::memory_order_relaxed);
    }
    uint64_t sum() const {
        return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(p_))
            .load(std::memory_order_relaxed);
    }
    uint32_t total() const { return u32(8).load(std::memory_order_relaxed); }
    uint32_t count(uint32_t bucket) const {
        return u32(12 + 4 * bucket).load(std::memory_order_relaxed);
    }

  private:
    // std::atomic_ref needs aligned objects, and the sum is 64 bits wide, so the storage must
    // start on an 8-byte boundary.
    std::atomic_ref<uint32_t> u32(uint32_t at) const {
        return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(p_ + at));
    }
    uint8_t* p_;
};

// Shapes: which bucket a value falls in and what range a bucket covers.
struct linear_shape {
    // Bucket 0 takes values below min and the last bucket values above max. With min 1 and max 10
    // there are 12 buckets: 0 goes to bucket 0, 1 to bucket 1, 10 to bucket 10, and 11 or more to
    // bucket 11.
    int32_t min, max;
    static constexpr bool sums = true;
    uint32_t buckets() const { return static_cast<uint32_t>(int64_t{max} - min + 3); }
    uint32_t bucket_of(int32_t v) const {
        if (v < min) return 0;
        if (v > max) return buckets() - 1;
        return static_cast<uint32_t>(int64_t{v} - min + 1);
    }
    void range(uint32_t i, int64_t& low, int64_t& high) const {
        if (i == 0) {
            low = 0, high = min;
        } else if (i == buckets() - 1) {
            // Widened first, because max + 1 would overflow int32_t at the largest max.
            low = int64_t{max} + 1, high = top_value;
        } else {
            low = int64_t{min} + i - 1, high = int64_t{min} + i;
        }
    }
};

struct enum_shape {
    int32_t max; // values 1 to max; bucket 0 takes the rest
    static constexpr bool sums = false;
    uint32_t buckets() const { return static_cast<uint32_t>(max) + 1; }
    uint32_t bucket_of(int32_t v) const {
        return v >= 1 && v <= max ? static_cast<uint32_t>(v) : 0;
    }
    void range(uint32_t i, int64_t& low, int64_t& high) const { low = i, high = int64_t{i} + 1; }
};

struct scalar_shape {
    static constexpr bool sums = true;
    uint32_t buckets() const { return 1; }
    uint32_t bucket_of(int32_t) const { return 0; }
    void range(uint32_t, int64_t& low, int64_t& high) const { low = 0, high = top_value; }
};

struct boolean_shape {
    static constexpr bool sums = true;
    uint32_t buckets() const { return 2; }
    uint32_t bucket_of(int32_t v) const { return v != 0 ? 1 : 0; }
    void range(uint32_t i, int64_t& low, int64_t& high) const { low = i, high = int64_t{i} + 1; }
};

struct log_shape {
    // Points at a function-local static table from log_ranges, so the shape neither owns nor frees
    // it.
    const log_boundaries* b;
    static constexpr bool sums = true;
    uint32_t buckets() const { return log_buckets; }
    uint32_t bucket_of(int32_t v) const {
        const log_boundaries& r = *b;
        // The two end buckets are settled first, so the scan stays between r[1] and r[49] and
        // stops at the k with r[k] <= v < r[k + 1]. In the 1 to 200 table, which starts 0, 1, 2,
        // 3, the value 2 moves k from 1 to 2 and stops there because 2 < 3.
        if (v < r[1]) return 0;
        if (v >= r[log_buckets - 1]) return log_buckets - 1;
        uint32_t k = 1;
        while (k + 1 < log_buckets - 1 && v >= r[k + 1])
            ++k;
        return k;
    }
    // The table has one boundary more than there are buckets, so i + 1 is valid even for the last
    // one, which ends at top_value.
    void range(uint32_t i, int64_t& low, int64_t& high) const { low = (*b)[i], high = (*b)[i + 1]; }
};

template <class Shape> class statistic final : public stats_ifc {
  public:
    // The definition is copied, but its name and unit are pointers, so their text must outlive
    // this object.
    statistic(const stats_definition& d, void* storage, Shape shape)
        : definition_(d), counters_(storage), shape_(shape) {}

    int32_t version() override { return 2; }
    const stats_definition* definition() override { return &definition_; }
    void add(int32_t value, int32_t count) override {
        counters_.add(shape_.bucket_of(value), count);
        // For a shape without sums the stored sum is left as the storage had it.
        if constexpr (Shape::sums) counters_.add_sum(value, count);
    }
    uint64_t totals(uint32_t* total, uint64_t* sum) override {
        if (total) *total = counters_.total();
        if (sum) *sum = counters_.sum();
        return shape_.buckets();
    }
    bool bucket(uint64_t index, uint32_t* low, uint32_t* high, uint32_t* count) override {
        if (index >= shape_.buckets()) return false;
        const auto i = static_cast<uint32_t>(index);
        int64_t l = 0, h = 0;
        shape_.range(i, l, h);
        // A linear range can start below zero. The cast then keeps the bit pattern: -5 comes out
        // as 4294967291, and the reader must convert it back to a signed value.
        if (low) *low = static_cast<uint32_t>(l);
        if (high) *high = static_cast<uint32_t>(h);
        if (count) *count = counters_.count(i);
        return true;
    }
    stats_snapshot* snapshot() override {
        const uint32_t n = shape_.buckets();
        if (n > max_snapshot_buckets) return nullptr;
        // calloc matches the caller's free() and zeroes the reserved field. The 32 bytes are the
        // padded header with its one declared count, so n counts fit: 50 buckets take 232 bytes.
        auto* s = static_cast<stats_snapshot*>(std::calloc(1, 4 * size_t{n} + 32));
        if (!s) return nullptr;
        s->n = n;
        fill(s);
        return s;
    }
    void update_snapshot(stats_snapshot* s) override {
        // fill loops up to s->n, so a snapshot with more buckets than this statistic would make it
        // read past the counters.
        if (s && s->n == shape_.buckets()) fill(s);
    }

  private:
    // Plain reads: a snapshot taken while others count may mix neighbouring instants.
    void fill(stats_snapshot* s) const {
        s->total = counters_.total();
        s->sum = counters_.sum();
        for (uint32_t i = 0; i < s->n; ++i)
            s->counts[i] = counters_.count(i);
    }

    stats_definition definition_;
    counters counters_;
    Shape shape_;
};

template <class Shape>
std::unique_ptr<stats_ifc> make(const stats_definition& d, void* storage, Shape shape) {
    return std::make_unique<statistic<Shape>>(d, storage, shape);
}

template <int32_t Min, int32_t Max> const log_boundaries& stats_log_ranges() {
    // Each Min and Max pair has its own table, and the language runs the initialiser once even if
    // several threads arrive together.
    static const log_boundaries table = [] {
        log_boundaries b{};
        b[0] = 0;
        b[1] = Min;
        for (uint32_t i = 2; i < log_buckets; ++i) {
            // Each step covers an equal share, in logarithms, of the distance left to Max; at i =
            // 49 the divisor is 1, so that boundary lands on Max. Where rounding makes no progress
            // the boundary moves up by one, which keeps the table strictly increasing: for 1 to
            // 200, i = 2 gives about 1.12, which rounds to 1 and becomes 2.
            const double prev = b[i - 1];
            const double x = std::exp(std::log(prev) + (std::log(double{Max}) - std::log(prev)) /
                                                           static_cast<double>(log_buckets - i));
            const auto c = static_cast<int64_t>(std::round(x));
            b[i] = c > b[i - 1] ? static_cast<int32_t>(c) : b[i - 1] + 1;
        }
        b[log_buckets] = top_value;
        return b;
    }();
    return table;
}

stats_ifc* errors_statistic() {
    static std::atomic<stats_ifc*> cached{nullptr};
    stats_ifc* s = cached.load(std::memory_order_acquire);
    if (!s) {
        // Three values give each error code, 2 and 3, a bucket of its own.
        s = get_manager()->get_or_create(
            "metric.errors", [](const char* name) { return define_enum(get_manager(), name, 3); });
        // A null answer is not cached, so the next call asks the manager again.
        if (!s) return dummy_statistic();
        cached.store(s, std::memory_order_release);
    }
    return s;
}

} // namespace

const char* preset_unit(uint32_t kind) {
    switch (kind) {
    case kind_linear:
        return "linear";
    case kind_enum:
        return "enum";
    case kind_event:
        return "event";
    case kind_bool:
        return "bool";
    case kind_num:
        return "num";
    case kind_ms:
    case kind_ms_2000:
        return "ms";
    case kind_us:
    case kind_us_200000:
        return "us";
    case kind_count:
    case kind_count_2000:
    case kind_count_200:
        return "count";
    default:
        return "na";
    }
}

int64_t preset_buckets(uint32_t kind, int32_t min, int32_t max) {
    switch (kind) {
    case kind_linear:
        return int64_t{max} - min + 3;
    case kind_enum:
        // An enum from 1 to 3 gets 4 buckets: its three values and the catch-all.
        return int64_t{max} - min + 2;
    case kind_event:
    case kind_num:
        return 1;
    case kind_bool:
        return 2;
    default:
        return kind >= kind_ms && kind <= kind_ms_2000 ? log_buckets : 0;
    }
}

// out is written only when the result is true.
bool typed_range(uint32_t kind, kind_range& out) {
    switch (kind) {
    case kind_bool:
        out = {0, 1};
        return true;
    case kind_num:
        out = {0, top_value};
        return true;
    case kind_ms:
    case kind_count:
        out = {2, 20000};
        return true;
    case kind_us:
        out = {10, 20000};
        return true;
    case kind_count_2000:
        out = {2, 2000};
        return true;
    case kind_count_200:
        out = {1, 200};
        return true;
    case kind_us_200000:
        out = {10, 200000};
        return true;
    case kind_ms_2000:
        out = {1, 2000};
        return true;
    default:
        return false;
    }
}

const log_boundaries& log_ranges(int32_t min, int32_t max) {
    if (min == 10 && max == 20000) return stats_log_ranges<10, 20000>();
    if (min == 2 && max == 2000) return stats_log_ranges<2, 2000>();
    if (min == 1 && max == 200) return stats_log_ranges<1, 200>();
    if (min == 10 && max == 200000) return stats_log_ranges<10, 200000>();
    if (min == 1 && max == 2000) return stats_log_ranges<1, 2000>();
    // Also the answer for a pair not listed above.
    return stats_log_ranges<2, 20000>();
}

void count_metric_error(int32_t value) {
    errors_statistic()->add(value, 1);
}

std::unique_ptr<stats_ifc> make_statistic(const stats_definition& d, void* storage) {
    const uint32_t n = d.buckets;
    // These refusals, and those for kinds 0 to 2, are not counted as errors. The limit of 50
    // buckets lets a linear range hold at most 48 values, such as 1 to 48.
    if (!storage || n == 0 || n > max_buckets || d.max < d.min) return nullptr;
    switch (d.kind) {
    case 0:
        return nullptr;
    case kind_linear:
        if (n != preset_buckets(d.kind, d.min, d.max) || d.max == d.min) return nullptr;
        return make(d, storage, linear_shape{d.min, d.max});
    case kind_enum:
        // enum_shape keeps only max and takes 1 as the lowest value, so another min cannot be
        // represented.
        if (n != preset_buckets(d.kind, d.min, d.max) || d.min != 1) return nullptr;
        return make(d, storage, enum_shape{d.max});
    default:
        break;
    }
    // Tested before the bucket count: preset_buckets answers 0 for an unknown kind, which would be
    // reported as a wrong count instead.
    if (d.kind > kind_ms_2000) {
        count_metric_error(error_unknown_kind);
        return nullptr;
    }
    if (n != preset_buckets(d.kind, d.min, d.max)) {
        count_metric_error(error_bucket_count);
        return nullptr;
    }
    switch (d.kind) {
    case kind_event:
    case kind_num:
        return make(d, storage, scalar_shape{});
    case kind_bool:
        return make(d, storage, boolean_shape{});
    default: {
        // Only kinds 6 to 12 get here, and typed_range knows them all, so its result needs no
        // test. The boundaries follow the kind; min and max in the definition do not move them.
        kind_range r{};
        typed_range(d.kind, r);
        return make(d, storage, log_shape{&log_ranges(r.min, r.max)});
    }
    }
}

} // namespace tarq::metric
