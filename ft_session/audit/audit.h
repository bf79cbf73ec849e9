// ft_audit: the audit of file-manager commands and transfer events. Each
// connection has one audit object; it hands records to the host's audit sink
// and keeps those of level 2 in a history shared by the connections of one
// host session. A command opens one audit_request, which writes a request
// record at once and a result record when the command finishes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "foundation/abi/plugin_abi.h"
#include "foundation/base/exception.h"
#include "foundation/base/refcount.h"

namespace zarnjson {
class element;
}
namespace ft_common {
class v4_ifc;
}

namespace ft_audit {

using pair_list = std::vector<std::pair<std::string, std::string>>;

// Records of this subsystem: category "file_transfer", level 2 (kept in the history).
constexpr const char* category = "file_transfer";
constexpr int32_t history_level = 2;

class audit_request : public tarq::refc_obj_class {
  public:
    // The first finish writes the result record and returns the reply for the
    // peer; later ones return a copy of the stored result and write nothing.
    virtual zarnjson::element finish(const zarnjson::element& result) = 0;
    virtual zarnjson::element finish_failed(const tarq::exception& failure) = 0;
    // A successful finish then writes no record.
    virtual void suppress() = 0;
    virtual std::string id() = 0;
};

// The audit object of a connection; also offered as a host-facing sink
// (record, detach, level). Failures of the host's record operation leave
// write_record (and the host-facing record) as exceptions.
class audit_ifc : public tarq::refc_obj_class, public plugin_abi::audit_ifc {
  public:
    void add_ref() override { tarq::reference_counted::add_ref(); }
    void release() override { drop_ref(); }

    // {"data": records from "from" up to "to", "total": count}, or null for a bad range.
    virtual zarnjson::element query_history(const zarnjson::element& query) = 0;
    virtual tarq::refc_obj<audit_request> create_request(const std::string& command,
                                                         const zarnjson::element& payload,
                                                         bool from_peer) = 0;
    // The host sink's reply text.
    virtual std::string write_record(int32_t level, const std::string& category,
                                     const std::string& text, const pair_list& pairs) = 0;

    // plugin_abi::audit_ifc
    void record(int32_t level, const plugin_abi::abi_string_ops* category_ops, const void* category,
                const plugin_abi::abi_string_ops* text_ops, const void* text,
                const plugin_abi::abi_pair_list_ops* pairs_ops, const void* pairs,
                const plugin_abi::abi_string_out_ops* reply_ops, void* reply) override;
};

tarq::refc_obj<audit_ifc> make_audit(plugin_abi::audit_ifc* host_audit,
                                     const tarq::refc_obj<ft_common::v4_ifc>& services);

// Through the sink's record slot, with the texts and pairs as ABI values.
std::string submit_event(plugin_abi::audit_ifc& sink, int32_t level, const std::string& category,
                         const std::string& text, const pair_list& pairs);
// "id_" and the next number of the process's event group counter.
std::string next_id();
// The translated sentence for a record's "type" and "state"; empty for no row.
std::string event_text(ft_common::v4_ifc& services,
                       const std::map<std::string, std::string>& fields);

// The number of histories alive in the process (they end with their session's last connection).
std::size_t history_count();

} // namespace ft_audit
