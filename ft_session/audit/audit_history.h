// The audit history of one host session: the level-2 records in arrival
// order, shared by the session's connections and kept when the last of them
// goes, so that a reconnect pages through the same history. It holds at most
// max_records and max_bytes of them, the oldest going first, and the process
// keeps at most
// max_idle_histories histories that no connection uses, the longest unused
// going first.
#pragma once

#include <cstddef>
#include <deque>
#include <string>

#include "foundation/base/mutex.h"
#include "foundation/base/refcount.h"
#include "foundation/json/zarnjson.h"

namespace ft_common {
class v4_ifc;
}

namespace ft_audit {

class audit_history final : public tarq::refc_obj_class {
  public:
    // Ten thousand records are more than a support session produces; a
    // runaway peer cannot grow the host's memory beyond that.
    static constexpr std::size_t max_records = 10000;
    // Records of long paths would otherwise reach tens of MiB a history
    // within the count; each is weighed as held_bytes() tells.
    static constexpr std::size_t max_bytes = std::size_t{8} << 20;
    // Host sessions that ended; a long-running host sees many.
    static constexpr std::size_t max_idle_histories = 16;

    audit_history() = default;

    // Publishes the count 200 ms after the first record since the last publish.
    void append(zarnjson::element record);
    zarnjson::element query(const zarnjson::element& query);

    // One history per key, found or made. The earliest connection still
    // joined publishes the count ("audit.count" on its node); one that
    // joins a history with records gets the count at once.
    static tarq::refc_obj<audit_history> join(const std::string& key,
                                              const tarq::refc_obj<ft_common::v4_ifc>& services);
    // The connection no longer publishes; the history stays.
    static void leave(const std::string& key, const ft_common::v4_ifc* services);
    static std::size_t live_count();
    // What a record holds in memory, near enough to bound a history by it.
    static std::size_t held_bytes(const zarnjson::element& record);

  private:
    void schedule_count_update();
    void publish_count();

    tarq::rec_mutex mutex_;
    std::deque<tarq::refc_obj<ft_common::v4_ifc>> publishers_; // under mutex_, joined order
    std::deque<zarnjson::element> records_;                    // under mutex_
    std::deque<std::size_t> record_bytes_;                     // under mutex_, held_bytes each
    std::size_t bytes_ = 0;                                    // under mutex_, their sum
    bool update_scheduled_ = false;                            // under mutex_
};

} // namespace ft_audit
