// audit_impl (a connection's audit object) and audit_request_impl (one
// audited command).
#include <atomic>
#include <mutex>

#include "foundation/abi/plugin_abi.h"
#include "foundation/base/clock.h"
#include "foundation/json/zarnjson.h"
#include "foundation/log/log.h"
#include "foundation/text/strings.h"
#include "ft_session/audit/audit.h"
#include "ft_session/audit/audit_history.h"
#include "ft_session/common/v4_impl.h"

namespace ft_audit {

namespace {

using zarnjson::element;

// Also the status given to a result that carries none.
constexpr int64_t status_done = 200;
constexpr int64_t status_failed = 500;

// Numbers history records across all sessions of the process, apart from the event group ids that
// next_id() hands out.
std::atomic<uint64_t> g_history_id{0};

// Lets a pair_list cross the plugin interface as an opaque pointer. The pointer given with this
// table must be a pair_list, since the functions cast it back unchecked.
const plugin_abi::abi_pair_list_ops* pair_list_ops() {
    static constexpr plugin_abi::abi_pair_list_ops ops{
        0, -1, [](const void* list) { return static_cast<const pair_list*>(list)->size(); },
        [](const void* list, std::size_t i, tarq_abi::string_pair* key,
           tarq_abi::string_pair* value) {
            const auto& p = (*static_cast<const pair_list*>(list))[i];
            *key = tarq_abi::pass(p.first);
            *value = tarq_abi::pass(p.second);
        }};
    return &ops;
}

std::string text_at(const element& payload, const char* path) {
    return payload.get_string_at(path, "");
}

// The string items of payload's "files".
std::vector<std::string> files_of(const element& payload) {
    // Items that are not strings are left out, so positions count strings only: ["a", 5, "b"]
    // gives "a" at 0 and "b" at 1.
    std::vector<std::string> files;
    if (const auto* f = payload.find("files"); f && f->array_items())
        for (const auto& item : *f->array_items()) {
            std::string text;
            if (item.get_string(text)) files.push_back(std::move(text));
        }
    return files;
}

class audit_impl;

// One audited command. The constructor works out the record fields from the command name and
// payload, request_fields() supplies the request record, and complete() stores the result and
// writes the second record. A set audit_ means the command is still open; giving it up is what
// makes a finish the first one.
class audit_request_impl final : public audit_request {
  public:
    audit_request_impl(const tarq::refc_obj<audit_ifc>& audit, bool is_client,
                       const std::string& command, const element& payload, bool from_peer);
    ~audit_request_impl() override;

    // Both ways to finish meet in complete(), which expects exactly one of its two pointers to be
    // set.
    element finish(const element& result) override { return complete(&result, nullptr); }
    element finish_failed(const tarq::exception& failure) override {
        return complete(nullptr, &failure);
    }
    // Has an effect only before the first finish, which reads the flag under the same lock. A
    // failed command is recorded regardless.
    void suppress() override {
        std::lock_guard<std::mutex> g(mutex_);
        suppressed_ = true;
    }
    std::string id() override { return event_group_id_; }

    // The request record's seven fields.
    pair_list request_fields() const;

  private:
    element complete(const element* result, const tarq::exception* failure);

    std::mutex mutex_;
    tarq::refc_obj<audit_ifc> audit_; // under mutex_; taken by the first finish
    element result_;                  // under mutex_
    bool suppressed_ = false;         // under mutex_
    const bool is_client_;
    // Written only by the constructor, so they are read without the lock.
    std::string event_group_id_, type_, state_, source_, destination_, target_, origin_;
};

// Joins its session's history on construction and leaves it at detach or destruction, whichever
// comes first. A record submitted to it passes through audit_ifc::record into write_record, which
// hands it to the host's sink and then, for level 2, to the history.
class audit_impl final : public audit_ifc {
  public:
    audit_impl(plugin_abi::audit_ifc* host_audit, const tarq::refc_obj<ft_common::v4_ifc>& services)
        : host_audit_(host_audit), services_(services), is_client_(services->is_client()),
          history_key_(services->host_session_text()),
          history_(audit_history::join(history_key_, services)) {}
    ~audit_impl() override { leave_history(); }

    element query_history(const element& query) override { return history_->query(query); }

    tarq::refc_obj<audit_request> create_request(const std::string& command, const element& payload,
                                                 bool from_peer) override {
        // The request holds a reference to this audit object until its first finish, so the result
        // record still has somewhere to go.
        auto request = tarq::make_refc<audit_request_impl>(tarq::refc_obj<audit_ifc>(this),
                                                           is_client_, command, payload, from_peer);
        // Only the plain "permission" command opens without a request record; "permission.remote"
        // does write one.
        if (command != "permission")
            submit_event(*this, history_level, category, "", request->request_fields());
        return request;
    }

    // The host's sink comes first. If it throws, the exception leaves here and the record does not
    // reach the history.
    std::string write_record(int32_t level, const std::string& record_category,
                             const std::string& text, const pair_list& pairs) override {
        tarq_abi::ref<plugin_abi::audit_ifc> host;
        {
            std::lock_guard<std::mutex> g(mutex_);
            // Copying the reference under the lock keeps the sink alive for this call even if
            // detach() runs at the same time.
            host = host_audit_;
        }
        std::string reply;
        if (host) {
            std::string sentence = text;
            // Records of commands arrive without text and get their sentence from the pairs. A
            // repeated key keeps its first value here, whereas history_record() keeps the last.
            if (sentence.empty()) {
                std::map<std::string, std::string> fields;
                for (const auto& [key, value] : pairs)
                    if (!key.empty() && !value.empty()) fields.emplace(key, value);
                sentence = event_text(*services_, fields);
            }
            reply = submit_event(*host.get(), level, record_category, sentence, pairs);
        }
        // Independent of the host's sink: after detach, level 2 records still enter the history.
        if (level == history_level) history_->append(history_record(pairs));
        return reply;
    }

    void detach() override {
        try {
            tarq_abi::ref<plugin_abi::audit_ifc> host;
            {
                std::lock_guard<std::mutex> g(mutex_);
                // Moved out under the lock, so records written from now on no longer reach the
                // host.
                host = std::move(host_audit_);
            }
            // Called without the lock, which is not recursive: a host that calls back into
            // record() or level() would otherwise deadlock.
            host->detach();
        } catch (...) {
            tarq::log_dropped("audit",
                              "the connection ends whether or not the host's audit detaches");
        }
        // The connection ends: its node takes no more counts.
        leave_history();
    }

    int32_t level() override {
        tarq_abi::ref<plugin_abi::audit_ifc> host;
        {
            std::lock_guard<std::mutex> g(mutex_);
            host = host_audit_;
        }
        // Without a host sink the level is 0.
        return host ? host->level() : 0;
    }

  private:
    static element history_record(const pair_list& pairs) {
        element record;
        // Whole seconds: 1700000000123 ms is stored as 1700000000.
        record.at_path("timestamp").make_number() = tarq::realtime_ms() / 1000;
        record.at_path("id").make_string() = "id_" + std::to_string(++g_history_id);
        auto& members = record.make_object();
        // Written after the two fields above, so a pair named "timestamp" or "id" replaces the
        // generated value.
        for (const auto& [key, value] : pairs)
            members[key].make_string() = value;
        return record;
    }

    void leave_history() {
        // Both detach() and the destructor come here; the exchange lets one of them through,
        // because a second leave would lower the history's user count twice.
        if (!left_history_.exchange(true)) audit_history::leave(history_key_, services_.get());
    }

    std::mutex mutex_;
    tarq_abi::ref<plugin_abi::audit_ifc> host_audit_; // under mutex_; cleared by detach
    std::atomic<bool> left_history_{false};
    tarq::refc_obj<ft_common::v4_ifc> services_;
    const bool is_client_;
    // Must stay declared before history_, whose initialiser uses it: members are initialised in
    // declaration order.
    const std::string history_key_;
    tarq::refc_obj<audit_history> history_;
};

audit_request_impl::audit_request_impl(const tarq::refc_obj<audit_ifc>& audit, bool is_client,
                                       const std::string& command, const element& payload,
                                       bool from_peer)
    : audit_(audit), is_client_(is_client), event_group_id_(next_id()) {
    const bool remote = tarq::ends_with(command, ".remote");
    // "list.remote" becomes type "list" with remote set. Without the suffix find gives npos, and
    // substr keeps the whole command.
    type_ = command.substr(0, command.find(".remote"));
    // Sending to a destination is audited as a transfer, so it shares the transfer sentences and
    // the cancel rule in complete().
    if (type_ == "send_dest") type_ = "transfer";
    const bool list = tarq::starts_with(command, "list");
    const bool permission = tarq::starts_with(command, "permission");
    // A list is a "refresh" or a "request"; a permission command takes the payload's action, such
    // as "grant", as its state; the rest are requests.
    if (list && text_at(payload, "refresh") == "refresh")
        state_ = "refresh";
    else if (!list && permission)
        state_ = text_at(payload, "action");
    else
        state_ = "request";
    const std::vector<std::string> files = files_of(payload);
    if (list || permission)
        source_ = text_at(payload, "n");
    else if (!files.empty())
        source_ = files[0];
    // A rename carries both names in "files": ["a", "b"] gives source "a" and destination "b".
    // With fewer than two names the payload's own destination is used.
    destination_ = tarq::starts_with(command, "mv") && files.size() >= 2
                       ? files[1]
                       : text_at(payload, "destination");
    // The target is the side whose files the command works on: this side, or the other one for a
    // remote command. On the client "rm" targets "client" and "rm.remote" targets "desk"; on the
    // desk it is the reverse.
    target_ = is_client != remote ? "client" : "desk";
    // The origin is the side that asked: the peer's side for a command that came from the peer,
    // otherwise this one.
    origin_ = from_peer ? (is_client ? "desk" : "client") : (is_client ? "client" : "desk");
}

audit_request_impl::~audit_request_impl() {
    try {
        // Does nothing for a request already finished, as complete() then only returns the stored
        // result. An abandoned one gets a result record with status 500.
        finish_failed(tarq::exception("audit finish not called"));
    } catch (...) {
        tarq::log_dropped("audit", "a destructor cannot report the unfinished request's record");
    }
}

pair_list audit_request_impl::request_fields() const {
    // The event group id appears in the result record too and ties the two together.
    return {{"event_group_id", event_group_id_},
            {"type", type_},
            {"state", state_},
            {"source", source_},
            {"destination", destination_},
            {"target", target_},
            {"origin", origin_}};
}

element audit_request_impl::complete(const element* result, const tarq::exception* failure) {
    tarq::refc_obj<audit_ifc> audit;
    element reply;
    int64_t status = 0;
    std::string error;
    {
        std::lock_guard<std::mutex> g(mutex_);
        // A given-up audit_ marks the request as finished. Testing and taking it under one lock
        // means that of two concurrent finishes just one writes.
        if (!audit_) return result_;
        audit = std::move(audit_);
        if (result) {
            result_ = *result;
            // The default goes into the stored result, so the peer's reply carries it as well.
            if (!result_.find("status")) result_.at_path("status").make_number() = status_done;
        } else {
            result_.reset();
            result_.at_path("status").make_number() = status_failed;
            result_.at_path("description").make_string() = failure->message();
            // Only this path fills the error field; a result passed to finish() leaves it empty,
            // whatever its status.
            error = failure->message();
        }
        result_.find("status")->get_number(status);
        reply = result_;
        // The reply is complete by now, so suppression drops the record only.
        if (suppressed_ && status == status_done) return reply;
    }
    std::string state = "done", origin = origin_;
    // A transfer that did not end with 200 is recorded as cancelled by its target side. A
    // permission result repeats its action, so that "grant" or "deny" finds its sentence.
    if (type_ == "transfer" && status != status_done) {
        state = "cancel";
        origin = target_;
    } else if (type_ == "permission") {
        state = state_;
    }
    // Sent without the lock, so a concurrent finish gets the stored result at once and need not
    // wait for the sink.
    submit_event(*audit.get(), history_level, category, "",
                 {{"event_group_id", event_group_id_},
                  {"type", type_},
                  {"state", state},
                  {"source", source_},
                  {"destination", destination_},
                  {"target", target_},
                  {"origin", origin},
                  {"status", std::to_string(status)},
                  {"error", error}});
    return reply;
}

} // namespace

// The way in for both the host and submit_event(). It copies the caller's values into strings of
// its own before passing them to write_record().
void audit_ifc::record(int32_t level, const plugin_abi::abi_string_ops* category_ops,
                       const void* record_category, const plugin_abi::abi_string_ops* text_ops,
                       const void* text, const plugin_abi::abi_pair_list_ops* pairs_ops,
                       const void* pairs, const plugin_abi::abi_string_out_ops* reply_ops,
                       void* reply) {
    pair_list list;
    // A caller without pairs may pass a null table.
    const std::size_t n = pairs_ops ? pairs_ops->count(pairs) : 0;
    for (std::size_t i = 0; i < n; ++i) {
        tarq_abi::string_pair key{}, value{};
        pairs_ops->pair(pairs, i, &key, &value);
        list.emplace_back(tarq_abi::copy_to_string(key), tarq_abi::copy_to_string(value));
    }
    const std::string answer =
        write_record(level, tarq_abi::copy_to_string(category_ops, record_category),
                     tarq_abi::copy_to_string(text_ops, text), list);
    // The reply is optional: without a table or a target it is dropped.
    if (reply_ops && reply) reply_ops->assign(reply, answer.data(), answer.size());
}

// The sink gets pointers to the caller's strings and pairs, which need to last only for this call.
// The reply stays empty if the sink assigns none.
std::string submit_event(plugin_abi::audit_ifc& sink, int32_t level,
                         const std::string& record_category, const std::string& text,
                         const pair_list& pairs) {
    std::string reply;
    sink.record(level, tarq_abi::string_ops(), &record_category, tarq_abi::string_ops(), &text,
                pair_list_ops(), &pairs, tarq_abi::string_out_ops(), &reply);
    return reply;
}

// services must not be null: the constructor asks it for the side and the session text, and joins
// the history with it.
tarq::refc_obj<audit_ifc> make_audit(plugin_abi::audit_ifc* host_audit,
                                     const tarq::refc_obj<ft_common::v4_ifc>& services) {
    return tarq::refc_obj<audit_ifc>(new audit_impl(host_audit, services));
}

} // namespace ft_audit
