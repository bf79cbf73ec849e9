/*
 * Carries remote calls over one connection in both directions. Packets work as stacks: the field
 * pushed last is read first, so each writer pushes in the reverse of the reader's order. An
 * outgoing request is entered in the call table, sent, and completed when its reply reaches
 * on_rpc_frame and then decode_rpc_reply; an incoming one goes to dispatch_rpc, and answers leave
 * through send_rpc_response. The consent question's state is shared by the requests of the
 * connection and changes only under mutex_.
 */
#include "ft_session/file_manager/callback_handler.h"

#include "foundation/io/netbuf.h"
#include "foundation/io/packet.h"
#include "foundation/json/zarnjson.h"
#include "foundation/log/log.h"
#include "foundation/task/scheduler_pool.h"
#include "foundation/task/task.h"
#include "ft_session/audit/audit.h"
#include "ft_session/common/v4_impl.h"
#include "ft_session/file_manager/incoming_requests.h"
#include "ft_session/session/ioctl.h"

namespace {

constexpr tarq::log_ctx resp_log("rpc_resp_send");
constexpr tarq::log_ctx rpc_log("ft_file");

constexpr const char* rpc_command = "rpc";
constexpr const char* request_word = "req";
constexpr const char* reply_word = "res";
// A failure reply never carries an empty error text.
constexpr const char* no_error_text = "na";

} // namespace

callback_handler::callback_handler(const tarq::refc_obj<ft_common::v4_ifc>& service,
                                   const tarq::refc_obj<ft_audit::audit_ifc>& audit,
                                   int64_t call_timeout_ms)
    : service_(service), audit_(audit), calls_(&mutex_, call_timeout_ms) {
    const auto pool = tarq::scheduler_pool();
    if (!pool) tarq::raise_error_in("scheduler_pool");
    executor_ = std::make_unique<tarq::serial_executor>(pool);
}

callback_handler::~callback_handler() = default;

// Index 1 is a result and 2 a failure; an empty outcome is finished as a default exception. The
// failure travels inside the element that finish_failed returns, not as the reply's error text.
void callback_handler::finish_and_reply(const tarq::refc_obj<ft_audit::audit_request>& request,
                                        uint64_t call_id, const ft_file::element_result& result) {
    ft_file::element_result reply;
    if (result.index() == 1)
        reply.set_first(request->finish(result.first()));
    else
        reply.set_first(
            request->finish_failed(result.index() == 2 ? result.second() : tarq::exception()));
    ft_file::send_rpc_response(tarq::refc_obj<callback_handler>(this), call_id, reply);
}

tarq::fut<bool> callback_handler::consent_question(bool force, bool& started) {
    tarq::lock_guard g(mutex_);
    // The test and the new future share one lock, so of two simultaneous first callers just one
    // gets started = true and has to ask.
    started = !consent_started_ || (force && consent_.status() != tarq::fut_pending);
    if (started) {
        consent_started_ = true;
        consent_ = tarq::fut<bool>();
    }
    return consent_;
}

void callback_handler::consent_not_asked(const tarq::fut<bool>& question) {
    tarq::lock_guard g(mutex_);
    // The comparison keeps a late report about an earlier question from resetting one that has
    // since replaced it.
    if (consent_ == question) consent_started_ = false;
}

namespace ft_file {

bool send_rpc_frame(const handler_ref& handler, netbuf& packet) {
    netbuf_packet::push_string(packet, rpc_command);
    netbuf_packet::push_string(packet, ft::ioctl_word);
    return handler->service().send(packet);
}

tarq::fut<zarnjson::element> send_rpc_request(const handler_ref& handler, const std::string& method,
                                              const zarnjson::element& argument) {
    netbuf packet;
    argument.push(packet);
    netbuf_packet::push_string(packet, method);
    uint64_t id = 0;
    // The call is registered before sending so that a fast reply finds its entry. The request word
    // is pushed afterwards because on_rpc_frame must read it before the rest.
    auto reply = handler->calls().new_call(packet, &id);
    netbuf_packet::push_string(packet, request_word);
    // A request that never left must not wait for a reply.
    try {
        if (!send_rpc_frame(handler, packet))
            handler->calls().fail_call(id, tarq::exception("rpc request not sent"));
    } catch (const tarq::exception& e) {
        handler->calls().fail_call(id, e);
    } catch (...) {
        handler->calls().fail_call(id, tarq::exception("rpc request not sent"));
    }
    // start_catch passes the outcome on as a value, so decode_rpc_reply also runs for a failed
    // call and rethrows its exception.
    return tarq::start_task(tarq::inline_executor(), decode_rpc_reply,
                            tarq::start_catch(tarq::inline_executor(), reply));
}

zarnjson::element decode_rpc_reply(const tarq::svar2<netbuf, tarq::exception>& reply) {
    if (reply.index() != 1) throw reply.index() == 2 ? reply.second() : tarq::exception();
    // Popping consumes the packet, and the reply is const, so the fields are read from a copy.
    netbuf rest(reply.first());
    std::string error;
    netbuf_packet::pop_string(rest, error);
    // A failure reply has no element beneath its text, so this throw must come before result.pop.
    if (!error.empty()) throw tarq::exception("remote error: " + error);
    zarnjson::element result;
    result.pop(rest);
    return result;
}

void send_rpc_response(const handler_ref& handler, uint64_t call_id, const element_result& result) {
    netbuf packet;
    if (result.index() == 1) {
        result.first().push(packet);
        netbuf_packet::push_string(packet, "");
    } else {
        std::string text = result.index() == 2 ? result.second().message() : std::string();
        TARQ_LOG(resp_log, "error: %1%", text);
        // decode_rpc_reply takes an empty text for success and would go on to pop an element that
        // this branch never pushed.
        if (text.empty()) text = no_error_text;
        netbuf_packet::push_string(packet, text);
    }
    netbuf_packet::push_ulong(packet, call_id);
    netbuf_packet::push_string(packet, reply_word);
    if (!send_rpc_frame(handler, packet)) TARQ_LOG(resp_log, "reply %1% not sent", call_id);
}

// The leading word is removed here, so both handlers receive the packet from the field after it.
// An unknown word is logged and dropped without an exception.
void on_rpc_frame(const handler_ref& handler, netbuf& packet) {
    std::string word;
    netbuf_packet::pop_string(packet, word);
    if (word == reply_word)
        handler->calls().on_response(packet);
    else if (word == request_word)
        dispatch_rpc(handler, packet);
    else
        TARQ_LOG(rpc_log, "rpc frame %1% dropped", word);
}

} // namespace ft_file
