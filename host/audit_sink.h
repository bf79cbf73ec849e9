// The stand-in host's audit sink of one session: keeps the newest records the
// plug-in hands it, handing older ones to a spill function (or, asked to,
// only counts them) and answers a level a test chooses.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/abi/plugin_abi.h"
#include "host/bounded_tail.h"

namespace host {

class audit_sink final : public plugin_abi::audit_ifc {
  public:
    struct record_t {
        int32_t level;
        std::string category, text;
        std::vector<std::pair<std::string, std::string>> pairs;
    };
    using tail = bounded_tail<record_t>;

    // Keeps the newest `kept` records; 0 without a spill function only counts them.
    explicit audit_sink(int32_t level, std::size_t kept = tail::unbounded,
                        tail::spill_fn spill = {})
        : level_(level), count_only_(kept == 0 && !spill), records_(kept, std::move(spill)) {}

    void add_ref() override { refs_.fetch_add(1); }
    void release() override;
    void record(int32_t level, const plugin_abi::abi_string_ops* category_ops, const void* category,
                const plugin_abi::abi_string_ops* text_ops, const void* text,
                const plugin_abi::abi_pair_list_ops* pairs_ops, const void* pairs,
                const plugin_abi::abi_string_out_ops* reply_ops, void* reply) override;
    void detach() override { detaches_.fetch_add(1); }
    int32_t level() override { return level_; }

    std::vector<record_t> records() const; // the kept ones, oldest first
    std::size_t count() const;             // every record, kept or not
    int detaches() const { return detaches_.load(); }

  private:
    ~audit_sink() = default;

    std::atomic<int> refs_{0};
    const int32_t level_;
    const bool count_only_;
    std::atomic<int> detaches_{0};
    mutable std::mutex lock_;
    tail records_;            // under lock_
    std::size_t counted_ = 0; // under lock_: records not even built
};

// One record as a line: "<level> <category> "<text>" key=value;...".
std::string audit_line(const audit_sink::record_t& r);

} // namespace host
