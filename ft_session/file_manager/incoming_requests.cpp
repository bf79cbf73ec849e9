/*
 * Takes the peer's rpc frames, decides whether each may run, and replies under the frame's call
 * id. dispatch_rpc reads the id and the method; file commands then wait on gate_incoming_request
 * before their argument is read and run_audited starts them. If the user has to be asked, the
 * question passes from the gate through request_consent to on_consent_answer. These share one
 * consent future, and each way out of them must set it, or the requests waiting on it would never
 * be answered. The answer is also stored in the service, where later gates look first.
 */
#include "ft_session/file_manager/incoming_requests.h"

#include "foundation/io/netbuf.h"
#include "foundation/io/packet.h"
#include "foundation/json/zarnjson.h"
#include "foundation/log/log.h"
#include "foundation/task/task.h"
#include "foundation/text/strings.h"
#include "ft_session/audit/audit.h"
#include "ft_session/common/v4_impl.h"
#include "ft_session/file_manager/commands.h"
#include "ft_session/file_manager/fm_status.h"
#include "ft_session/session/socket_flags.h"

namespace ft_file {

namespace {

using zarnjson::element;

constexpr tarq::log_ctx file_log("ft_file");
constexpr tarq::log_ctx consent_log("ft_consent");

constexpr int32_t permission_record_level = 2;
constexpr int32_t manager_record_level = 1;
// Compared for equality in request_consent: at another audit level the dialog shows the plain
// text, without the logging notice.
constexpr int32_t level_with_link = 2;
constexpr const char* topic = "file-transfer-audit-level";
constexpr const char* html_prefix = "[output=html]";

// The consent texts: [this side is the client][link form].
struct consent_texts {
    // Holds the placeholder "%1%", while with_topic_link holds "{topic_link}"; request_consent has
    // to replace the one that belongs to the text it chose.
    const char* with_link;
    const char* with_topic_link;
    const char* plain;
};
// Shown when this side is the client, since the one asking is then the operator.
constexpr consent_texts operator_asks{
    "[output=html]The operator would like to manage your files. All File Manager actions and "
    "file transfer related metadata will be logged. <a _TC=\"link1\" href=\"%1%\">Learn more</a>",
    "[output=html]The operator would like to manage your files. All File Manager actions and "
    "file transfer related metadata will be logged. <a _TC=\"link1\" href=\"{topic_link}\">Learn "
    "more</a>",
    "[output=html]The operator would like to manage your files."};
constexpr consent_texts client_asks{
    "[output=html]The client would like to manage your files. All File Manager actions and file "
    "transfer related metadata will be logged. <a _TC=\"link1\" href=\"%1%\">Learn more</a>",
    "[output=html]The client would like to manage your files. All File Manager actions and file "
    "transfer related metadata will be logged. <a _TC=\"link1\" href=\"{topic_link}\">Learn "
    "more</a>",
    "[output=html]The client would like to manage your files."};

// The side whose files are managed, which for incoming requests is this one; origin_of names the
// opposite side.
std::string target_of(ft_common::v4_ifc& service) {
    return service.is_client() ? "client" : "desk";
}
std::string origin_of(ft_common::v4_ifc& service) {
    return service.is_client() ? "desk" : "client";
}

// A null audit drops the record quietly, so callers can pass handler->audit() without checking it.
void submit(ft_audit::audit_ifc* audit, int32_t level, const ft_audit::pair_list& fields) {
    if (audit) ft_audit::submit_event(*audit, level, ft_audit::category, "", fields);
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. from must not be empty: it would match at every step and the loop would not
// end.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// The failure of a consent question that cannot be asked: every request
// waiting on it is refused, and the next one may ask again.
void consent_failed(const handler_ref& handler, tarq::fut<bool>& consent, const char* what) {
    TARQ_LOG(consent_log, "consent question failed: %1%", what);
    // Done before the future is set, because setting it can run the waiting continuations, and a
    // request they lead to must find the question open again.
    handler->consent_not_asked(consent);
    consent.set_value(false);
}

// Sends the audit request's finish of the command's outcome as the reply.
void finish_when_done(const handler_ref& handler,
                      const tarq::refc_obj<ft_audit::audit_request>& request, uint64_t call_id,
                      const tarq::fut<element_result>& outcome) {
    // The outcome carries a failure as a value, so this one continuation replies to success and
    // failure alike. The captures keep the handler and the audit request referenced until then.
    tarq::start_xtask(tarq::inline_executor(), outcome,
                      [handler, request, call_id](tarq::fut<element_result> done) {
                          handler->finish_and_reply(request, call_id, done.get());
                      });
}

// A reply of the unaudited methods once value is final.
template <class T, class F>
void reply_when_done(const handler_ref& handler, uint64_t call_id, const tarq::fut<T>& value,
                     F make_reply) {
    // make_reply sees successful values only; an exception in the future is passed to the peer as
    // the failed half of the reply.
    tarq::start_xtask(tarq::inline_executor(), value,
                      [handler, call_id, make_reply](tarq::fut<T> done) {
                          element_result reply;
                          if (const tarq::exception* e = done.get_exception())
                              reply.set_second(*e);
                          else
                              reply.set_first(make_reply(done.get()));
                          send_rpc_response(handler, call_id, reply);
                      });
}

// An action that is not accepted is thrown, and dispatch_rpc's catch turns it into the refusal the
// peer gets.
void dispatch_permission(const handler_ref& handler, uint64_t call_id, const element& argument) {
    const std::string action = argument.get_string_at("action", "");
    if (action == "request") {
        // Forced, so a stored answer does not end the matter: the peer asks explicitly, and the
        // user may now decide differently. The session's own permission settings still come before
        // the dialog.
        reply_when_done(handler, call_id, gate_incoming_request(handler, "permission", true),
                        permission_reply);
    } else if (action == "notify_changed" && ft::flags::refresh_on_permission.enabled()) {
        // Only the exact string "true" counts as granted; a missing member reads as not granted.
        // With the flag off this action falls through to the refusal below.
        handler->service().set_remote_files_managed_by_me(
            argument.get_string_at("permission", "") == "true");
        element_result reply;
        reply.set_first(status_ok_reply());
        send_rpc_response(handler, call_id, reply);
    } else {
        throw tarq::exception("invalid `action` parameter for `permission` cmd");
    }
}

// A request that cannot be dispatched: logged, audited with what was read,
// and answered "unknown cmd".
void refuse_dispatch(const handler_ref& handler, uint64_t call_id, const std::string& method,
                     const element& argument, const std::string& error) {
    TARQ_LOG(file_log, "error running rpc: %1%", error);
    auto* audit = handler->audit();
    if (!audit) return; // the session is gone: nobody to answer
    element_result failure;
    // The actual error stays in the local log; the peer is told the same words whatever went
    // wrong.
    failure.set_second(tarq::exception("unknown cmd"));
    handler->finish_and_reply(audit->create_request(method, argument, true), call_id, failure);
}

// Runs also when the gate said no: the argument is then empty, and run_command gets the gate
// itself, so the refusal is audited and answered like any other outcome.
void run_audited(const handler_ref& handler, uint64_t call_id, const std::string& method,
                 element& argument, const tarq::fut<bool>& gate) {
    auto* audit = handler->audit();
    // The raise ends in dispatch_audited's catch; refuse_dispatch finds no audit either and sends
    // nothing.
    if (!audit) tarq::raise_error_in("audit");
    auto request = audit->create_request(method, argument, true);
    if (method == "send_dest") {
        // The transfer writes its own records.
        argument.at_path("event_group_id").make_string() = request->id();
        request->suppress();
    }
    // The caught form lets both continuations below read the outcome without a throw.
    auto outcome = tarq::start_catch(tarq::inline_executor(),
                                     run_command(handler, method, argument, gate, true));
    finish_when_done(handler, request, call_id, outcome);
    if (method != "list") return;
    // The counted reference keeps the audit object alive until the listing is done, which may be
    // after this function has returned.
    tarq::refc_obj<ft_audit::audit_ifc> audit_ref(audit);
    tarq::start_xtask(
        tarq::inline_executor(), outcome, [handler, audit_ref](tarq::fut<element_result> done) {
            // A failed listing opened nothing.
            if (done.get().index() == 1)
                (void)audit_manager_open(handler->service(), audit_ref.raw(), done.get());
        });
}

// The gate is asked before the argument is read: a peer that may not run the
// method makes this side build nothing from its frame, however large.
void dispatch_audited(const handler_ref& handler, uint64_t call_id, const std::string& method,
                      const netbuf& rest) {
    const tarq::fut<bool> gate = gate_incoming_request(handler, method, false);
    // rest is captured by value because the answer may come long after dispatch_rpc's packet is
    // gone.
    tarq::start_xtask(tarq::inline_executor(), gate,
                      [handler, call_id, method, rest](tarq::fut<bool> done) {
                          element argument;
                          try {
                              // Reading consumes the buffer and the captured one is const, so a
                              // local copy is read.
                              netbuf bytes(rest);
                              // The exception is tested first, since get() on a failed gate would
                              // throw and skip the audited refusal.
                              if (!done.get_exception() && done.get()) argument.pop(bytes);
                              run_audited(handler, call_id, method, argument, done);
                          } catch (const tarq::exception& e) {
                              refuse_dispatch(handler, call_id, method, argument, e.message());
                          } catch (...) {
                              refuse_dispatch(handler, call_id, method, argument, "");
                          }
                      });
}

} // namespace

// Frame order is call id, method, argument. Each accepted method returns from its own branch; what
// throws or matches no branch ends in refuse_dispatch.
void dispatch_rpc(const handler_ref& handler, netbuf& packet) {
    uint64_t call_id = 0;
    // Read outside the try: without an id there is no call to answer, so a failure here goes to
    // the caller.
    netbuf_packet::pop_ulong(packet, call_id);
    std::string method;
    element argument;
    std::string error;
    try {
        netbuf_packet::pop_string(packet, method);
        // The argument is left unread in packet and travels on with it, so that the gate can be
        // asked first.
        if (is_file_system_command(method)) {
            dispatch_audited(handler, call_id, method, packet);
            return;
        }
        if (method == "message.async") {
            // Read before the rpc test, so a refused message is still audited with its content.
            argument.pop(packet);
            // Only a peer that announced the file manager may show dialogs here.
            if (!handler->service().has_rpc()) throw tarq::exception("message.async not accepted");
            // The reply waits until the dialog is answered, and the user's answer goes back
            // unchanged.
            reply_when_done(
                handler, call_id,
                handler->service().post_message(plain_peer_message(argument), false, true),
                [](const element& answer) { return answer; });
            return;
        }
        if (method == "permission") {
            argument.pop(packet);
            dispatch_permission(handler, call_id, argument);
            return;
        }
    } catch (const tarq::exception& e) {
        error = e.message();
    } catch (...) {
        tarq::log_dropped("ft_file", "the request is refused without a reason to give the peer");
    }
    // Reached with an empty error, too, by a method that no branch takes; its argument has then
    // not been read.
    refuse_dispatch(handler, call_id, method, argument, error);
}

// The tests run from cheapest to most intrusive: the send permission, a stored answer, the list
// permission, the setting that skips the check, and last a dialog. Only the first two return
// without writing permission records. force skips the stored answer and nothing else.
tarq::fut<bool> gate_incoming_request(const handler_ref& handler, const std::string& method,
                                      bool force) {
    auto& service = handler->service();
    // send_dest needs "send" on top of what the other commands need, so passing this test does not
    // yet admit it.
    if (method == "send_dest" && !service.is_permitted("send")) {
        tarq::fut<bool> refused;
        refused.set_value(false);
        return refused;
    }
    const std::string target = target_of(service), origin = origin_of(service);
    bool present = false;
    const bool managed = service.files_managed_remotely(&present);
    // present tells a stored "no" from no answer at all: a stored "no" refuses without asking
    // again, while without an answer the gate goes on.
    if (!force && present) {
        tarq::fut<bool> known;
        known.set_value(managed);
        return known;
    }
    // The request record here and the answer record in audit_permission_answer share this id,
    // which pairs them. Two commands waiting on one dialog write two pairs, each with its own id.
    const std::string group = ft_audit::next_id();
    submit(handler->audit(), permission_record_level,
           {{"event_group_id", group},
            {"type", "permission"},
            {"state", "request"},
            {"source", ""},
            {"origin", origin},
            {"target", target}});
    tarq::fut<bool> answer;
    if (!service.is_permitted("list")) {
        // The refusal is stored as well as returned, so the setting agrees with what this request
        // was told.
        service.set_files_managed_remotely(false);
        answer.set_value(false);
    } else if (service.skip_permission_check()) {
        service.set_files_managed_remotely(true);
        answer.set_value(true);
    } else {
        bool ask = false;
        // ask comes back true for the request that has to put the question; the others only wait
        // on the answer they are given.
        answer = handler->consent_question(force, ask);
        if (ask) {
            // Copies of the future share their state, so setting consent later completes answer as
            // well.
            tarq::fut<bool> consent = answer;
            try {
                // An error thrown here is caught below; one that arrives through the future is
                // raised again by link.get() in request_consent.
                auto link = service.get_topic_link(topic);
                tarq::start_xtask(tarq::inline_executor(), link,
                                  [handler, consent](tarq::fut<std::string> done) {
                                      request_consent(handler, done, consent);
                                  });
            } catch (const tarq::exception& e) {
                consent_failed(handler, consent, e.what());
            } catch (...) {
                consent_failed(handler, consent, "help link");
            }
        }
    }
    // The continuation may run long after this call, so it holds counted references to the service
    // and the audit. The audit may be null, which submit accepts.
    tarq::refc_obj<ft_audit::audit_ifc> audit(handler->audit());
    tarq::refc_obj<ft_common::v4_ifc> service_ref(&service);
    // Callers wait on this future and not on answer itself, so the command starts only after the
    // decision has been recorded.
    return tarq::start_task(
        tarq::inline_executor(),
        [service_ref, audit, group, target](bool granted) {
            return audit_permission_answer(*service_ref.get(), audit.raw(), group, target, granted);
        },
        answer);
}

void request_consent(const handler_ref& handler, const tarq::fut<std::string>& link,
                     tarq::fut<bool> consent) {
    try {
        // Raises if the link could not be fetched, which ends the question as refused.
        const std::string topic_link = link.get();
        auto& service = handler->service();
        // Without an audit the level counts as 0, which selects the plain text.
        const int32_t level = handler->audit() ? handler->audit()->level() : 0;
        const consent_texts& texts = service.is_client() ? operator_asks : client_asks;
        // Both are needed: level 2 with an empty link still gives the plain text, as the notice
        // would have nowhere to point.
        const bool with_link = level == level_with_link && !topic_link.empty();
        const bool translatable = ft::flags::translatable_audit_notice.enabled();
        std::string text = service.translate(!with_link     ? texts.plain
                                             : translatable ? texts.with_link
                                                            : texts.with_topic_link);
        // Filled in after translation, so the translated text must keep the placeholder of the
        // chosen form.
        if (with_link) replace_all(text, translatable ? "%1%" : "{topic_link}", topic_link);
        element dialog;
        dialog.at_path("buttons").make_string() = "yes|no";
        dialog.at_path("titlesForButtons.yes").make_string() =
            service.translate(ft::flags::action_based_dialogs.enabled() ? "Allow" : "Approve");
        dialog.at_path("titlesForButtons.no").make_string() = service.translate("Deny");
        dialog.at_path("title").make_string() = service.translate("[]Permissions");
        dialog.at_path("text").make_string() = text;
        auto answer =
            service.post_message(dialog, false, ft::flags::close_session_messages.enabled());
        // The answer is handled on the handler's executor and not inline like the other steps.
        tarq::start_xtask(handler->executor(), answer, [handler, consent](tarq::fut<element> done) {
            on_consent_answer(handler, done, consent);
        });
    } catch (const tarq::exception& e) {
        consent_failed(handler, consent, e.what());
    } catch (...) {
        consent_failed(handler, consent, "dialog");
    }
}

void on_consent_answer(const handler_ref& handler, const tarq::fut<element>& answer,
                       tarq::fut<bool> consent) {
    bool granted = false;
    // Only "yes" grants; "no", a reply without an action and a failed dialog all refuse.
    if (!answer.get_exception()) granted = answer.get().get_string_at("action", "") == "yes";
    try {
        // Stored before consent is set, so the requests it releases already find the decision in
        // the service. If storing fails, they are refused even after a "yes".
        handler->service().set_files_managed_remotely(granted);
    } catch (const tarq::exception& e) {
        consent_failed(handler, consent, e.what());
        return;
    }
    consent.set_value(granted);
}

// Hands granted back unchanged, so that it can stand as the last step of the gate's future. The
// origin is derived as the opposite of target: "client" gives "desk".
bool audit_permission_answer(ft_common::v4_ifc& service, ft_audit::audit_ifc* audit,
                             const std::string& event_group_id, const std::string& target,
                             bool granted) {
    submit(audit, permission_record_level,
           {{"event_group_id", event_group_id},
            {"type", "permission"},
            {"state", granted ? "grant" : "deny"},
            {"source", ""},
            {"origin", target == "client" ? "desk" : "client"},
            {"target", target}});
    if (granted) service.open_event_log();
    return granted;
}

// Records the opening of the file manager once, at the first listing that succeeded. The listing
// must hold a reply, or this raises.
element audit_manager_open(ft_common::v4_ifc& service, ft_audit::audit_ifc* audit,
                           const element_result& listing) {
    if (listing.index() != 1) tarq::raise_error_in("operator()");
    const element& result = listing.first();
    // A listing without a status counts as successful, because the default stays in place.
    int64_t status = status_ok;
    if (const auto* s = result.find("status")) s->get_number(status);
    if (status == status_ok && !service.manager_opened()) {
        // Marked before the log is opened and the record written, so a later listing does not
        // repeat them.
        service.set_manager_opened();
        if (ft::flags::event_log_on_first_open.enabled()) service.open_event_log();
        submit(audit, manager_record_level,
               {{"type", "manager"},
                {"state", "open"},
                {"origin", origin_of(service)},
                {"target", target_of(service)}});
    }
    return result;
}

// The order of the tests decides the status: an unknown name without permission gives 403 and not
// 404, and an inactive session gives 503 before either.
element answer_directory_query(ft_common::v4_ifc& service, const std::string& name, const element&,
                               bool permitted) {
    if (service.win_session_inactive()) return status_reply(status_inactive);
    if (!permitted) return status_reply(status_forbidden);
    if (name != "desktop_directory" && name != "drop_location")
        return status_reply(status_not_found);
    element reply = status_reply(status_ok);
    reply.at_path("path").make_string() =
        name == "desktop_directory" ? service.desktop_dir() : service.destination_dir();
    return reply;
}

// Answers from the settings alone and never asks the user, so the future is already final when
// returned. For send_dest both "send" and "list" must be permitted.
tarq::fut<bool> command_permitted(const handler_ref& handler, const std::string& name) {
    auto& service = handler->service();
    tarq::fut<bool> permitted;
    permitted.set_value(name == "send_dest" && !service.is_permitted("send")
                            ? false
                            : service.is_permitted("list"));
    return permitted;
}

element permission_reply(bool granted) {
    element reply = status_reply(status_ok);
    // Sent as the number 1 or 0, not as a boolean.
    reply.at_path("granted").make_number() = granted ? 1 : 0;
    return reply;
}

element status_ok_reply() {
    return status_reply(status_ok);
}

// Copies only the listed members out of the peer's message, and of those only strings. A message
// that is no object gives an empty object.
element plain_peer_message(const element& message) {
    // What this side's own dialogs carry; anything else stays with the peer.
    static const char* const text_members[] = {"text",     "title", "buttons",   "text_tr",
                                               "title_tr", "%1%",   "%filename%"};
    static const char* const caption_groups[] = {"titlesForButtons", "titles"};
    auto plain = [](const element& value, element& out) {
        std::string text;
        if (value.kind() != zarnjson::kind_string || !value.get_string(text)) return false;
        // Markup from the peer would be shown as HTML.
        while (tarq::starts_with(text, html_prefix))
            text.erase(0, std::char_traits<char>::length(html_prefix));
        out.make_string() = text;
        return true;
    };
    element shown;
    // Made an object before anything is copied, so the result has that form even when no member
    // qualifies.
    auto& out = shown.make_object();
    const auto* members = message.object_members();
    if (!members) return shown;
    for (const char* name : text_members)
        if (auto it = members->find(name); it != members->end()) {
            element item;
            if (plain(it->second, item)) out[name] = std::move(item);
        }
    for (const char* group : caption_groups) {
        auto it = members->find(group);
        // A missing group, or one that is not an object, is passed over without failing the
        // message.
        if (it == members->end() || !it->second.object_members()) continue;
        for (const auto& [button, value] : *it->second.object_members()) {
            element item;
            // The group is created with its first usable caption, so one without any does not
            // appear in the result.
            if (plain(value, item)) out[group].make_object()[button] = std::move(item);
        }
    }
    return shown;
}

} // namespace ft_file
