// The local metrics manager: statistics kept in the shared region, or in
// private memory when the region is missing or full.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "flags/metrics/region.h"
#include "flags/metrics/stats.h"
#include "foundation/base/mutex.h"

namespace tarq::metric {

class manager_implementation final : public stats_ifc_manager_2 {
  public:
    manager_implementation(); // creates the region
    // The process's manager is never destroyed; others (tests) release all.
    ~manager_implementation();

    int32_t version() override { return 2; }
    uint64_t definition_key(const stats_definition* definition) override;
    stats_ifc* define(const stats_definition* definition, bool copy_texts) override;
    stats_ifc* get_or_create(const char* name, stats_factory factory) override;
    stats_ifc* get(uint64_t index) override;
    bool share_handle(uint64_t* handle, uint32_t* size) override;
    void refresh() override;

    region& shared_region() { return region_; }

  private:
    void* place(stats_definition& d, uint32_t buckets, bool copy_texts);
    void* place_in_region(stats_definition& d, uint32_t buckets);
    void refresh_walk();
    uint32_t upsert_entry(const stats_definition& d, uint32_t buckets);
    stats_ifc* keep(std::unique_ptr<stats_ifc> statistic);
    const char* keep_text(const text_view& text);

    // Guards the index list and name map; a factory run under it may define
    // "metric.errors" through this manager again.
    rec_mutex lock_;
    std::vector<stats_ifc*> index_;
    std::map<std::string, stats_ifc*> names_;
    region region_;
    stats_ifc* const dummy_;

    std::vector<std::unique_ptr<stats_ifc>> owned_;
    std::vector<std::unique_ptr<uint64_t[]>> private_counters_;
    std::deque<std::string> private_texts_;
};

} // namespace tarq::metric
