// The audit history of one host session: the level-2 records in arrival
// order, shared by the session's connections and dropped with the last of
// them. It holds at most max_records; the oldest go first.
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

    // services: the connection that created the history publishes its count.
    explicit audit_history(const tarq::refc_obj<ft_common::v4_ifc>& services);

    // Publishes the count 200 ms after the first record since the last publish.
    void append(zarnjson::element record);
    zarnjson::element query(const zarnjson::element& query);

    // One history per key, found or made; the registry lets go of it when
    // the last user calls leave.
    static tarq::refc_obj<audit_history> join(const std::string& key,
                                              const tarq::refc_obj<ft_common::v4_ifc>& services);
    static void leave(const std::string& key);
    static std::size_t live_count();

  private:
    void publish_count();

    tarq::rec_mutex mutex_;
    tarq::refc_obj<ft_common::v4_ifc> services_;
    std::deque<zarnjson::element> records_; // under mutex_
    bool update_scheduled_ = false;         // under mutex_
};

} // namespace ft_audit
