// The stand-in host's audit sink of one session: keeps every record the
// plug-in hands it (or, asked to, only counts them) and answers a level a
// test chooses.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/abi/plugin_abi.h"

namespace host {

class audit_sink final : public plugin_abi::audit_ifc {
  public:
    struct record_t {
        int32_t level;
        std::string category, text;
        std::vector<std::pair<std::string, std::string>> pairs;
    };

    explicit audit_sink(int32_t level, bool keep = true) : level_(level), keep_(keep) {}

    void add_ref() override { refs_.fetch_add(1); }
    void release() override;
    void record(int32_t level, const plugin_abi::abi_string_ops* category_ops, const void* category,
                const plugin_abi::abi_string_ops* text_ops, const void* text,
                const plugin_abi::abi_pair_list_ops* pairs_ops, const void* pairs,
                const plugin_abi::abi_string_out_ops* reply_ops, void* reply) override;
    void detach() override { detaches_.fetch_add(1); }
    int32_t level() override { return level_; }

    std::vector<record_t> records() const;
    std::size_t count() const;
    int detaches() const { return detaches_.load(); }

  private:
    ~audit_sink() = default;

    std::atomic<int> refs_{0};
    const int32_t level_;
    const bool keep_;
    std::atomic<int> detaches_{0};
    mutable std::mutex lock_;
    std::vector<record_t> records_;
    std::size_t count_ = 0;
};

} // namespace host
