// Two file-transfer sessions of this process behind two stand-in host
// sessions linked back to back: the operator's side and the client's.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "foundation/abi/plugin.h"
#include "foundation/json/zarnjson.h"
#include "foundation/testing/eventually.h"
#include "ft_engine/engine_entry.h"
#include "ft_session/plugin/object_counters.h"
#include "ft_session/session/file_transfer_session.h"
#include "ft_session/session/file_transfer_socket.h"
#include "ft_session/session/transfer_session.h"
#include "host/host_session.h"
#include "host/stand_in_host.h"

namespace ft_test {

using tarq_test::eventually;

inline zarnjson::element json(const std::string& text) {
    zarnjson::element e;
    e.parse(text);
    return e;
}

// The host of both sessions: translations and the plug-in-wide state tree.
class plugin_host {
  public:
    plugin_host() { plugin::set_host(&host); }
    ~plugin_host() { plugin::set_host(nullptr); }
    host::stand_in_host host;
};

struct side {
    tarq_abi::ref<host::host_session> host;
    file_transfer_socket* socket = nullptr;

    ft::transfer_session& session() const { return socket->session(); }
    std::string text(const std::string& key) const { return host->tree().get_text(key, "<none>"); }
};

// Options both sides start from: both directions allowed.
inline host::session_options side_options(bool client) {
    host::session_options o;
    o.side = client ? 1 : 0;
    o.operator_side = !client;
    // Each side's host has a session of its own, and each connection a new
    // one: audit histories outlive their connections.
    static std::atomic<int> sessions{0};
    o.session_text =
        (client ? "client-session-" : "operator-session-") + std::to_string(++sessions);
    o.initial_state = {{"file_transfer.send", json(R"("true")")},
                       {"file_transfer.recv", json(R"("true")")}};
    return o;
}

class connection {
  public:
    connection(const host::session_options& operator_options,
               const host::session_options& client_options) {
        op.host = host::host_session::create(file_transfer_session::create, operator_options);
        client.host = host::host_session::create(file_transfer_session::create, client_options);
        host::link_back_to_back(*op.host.get(), *client.host.get());
        for (side* s : {&op, &client})
            s->socket = static_cast<file_transfer_socket*>(s->host->open_socket());
        for (side* s : {&op, &client})
            s->host->connect();
        for (side* s : {&op, &client})
            s->host->drain();
        // The first active_net update runs on the session's queue; the stand-in
        // host's nodes must not outlive its sessions, so it is waited for.
        for (side* s : {&op, &client})
            EXPECT_TRUE(
                eventually([&] { return s->text("file_transfer.active_net") != "<none>"; }));
    }
    ~connection() { close(); }

    void close() {
        // The history publishes its count 200 ms after a record, through the
        // stand-in host's nodes: it must have done so before they go.
        for (side* s : {&op, &client}) {
            if (!s->host) continue;
            EXPECT_TRUE(eventually([s] { return history_published(*s); }));
        }
        for (side* s : {&op, &client})
            if (s->host) s->host->shut_down();
        // Transfers end on the engine's threads once their sessions let go;
        // their last writes reach the hosts' nodes.
        EXPECT_TRUE(
            eventually([] { return ft::transfer_count.load() == 0; }, tarq_test::hang_wait));
        for (side* s : {&op, &client})
            s->host.reset();
    }

    side op, client;

  private:
    static bool history_published(const side& s) {
        std::size_t kept = 0;
        if (auto* sink = s.host->audit_records())
            for (const auto& r : sink->records())
                if (r.level == 2) ++kept;
        return kept == 0 || s.text("file_transfer.audit.count") == std::to_string(kept);
    }
};

} // namespace ft_test
