// The socket, its capability commands and the transfer session over two
// linked stand-in host sessions: what each side announces and publishes,
// and what is left after close.
#include <gtest/gtest.h>

#include "ft_session/audit/audit.h"
#include "ft_session/common/v4_impl.h"
#include "ft_session/plugin/object_counters.h"
#include "ft_session/testing/ft_fixture.h"

namespace ft_test {
namespace {

TEST(FtSession, BothSidesSeeTheOthersCapabilities) {
    plugin_host h;
    auto op = side_options(false), cl = side_options(true);
    op.audit_level = 4;
    cl.audit_level = 7;
    {
        connection c(op, cl);
        for (const side* s : {&c.op, &c.client}) {
            const auto& caps = s->session().caps;
            EXPECT_TRUE(caps.zip && caps.use_options && caps.can_show_send_dialog &&
                        caps.pre_shutdown && caps.has_rpc && caps.has_rpc_v2);
            EXPECT_EQ(s->text("file_transfer.has_rpc"), "true");
            EXPECT_TRUE(eventually([&] { return s->text("file_transfer.active_net") == "0"; }));
        }
        // Only the client takes the operator's audit level.
        EXPECT_EQ(c.client.host->audit_level_received(), 4);
        EXPECT_EQ(c.op.host->audit_level_received(), -1);
        EXPECT_EQ(ft::socket_count.load(), 2u);
        EXPECT_EQ(ft::options_count.load(), 2u);
        EXPECT_EQ(ft::session_count.load(), 2u);
    }
    EXPECT_EQ(ft::socket_count.load(), 0u);
    EXPECT_EQ(ft::options_count.load(), 0u);
    EXPECT_EQ(ft::session_count.load(), 0u);
}

TEST(FtSession, ClientPermissionsCombineBothSides) {
    struct {
        const char *client_send, *client_recv, *client_limit, *op_send, *op_recv;
        const char *send, *recv; // what the client publishes
    } cases[] = {
        {"true", "true", "", "true", "true", "true", "true"},
        {"false", "true", "", "true", "true", "false", "true"}, // local send disabled
        {"true", "true", "", "true", "false", "false", "true"}, // peer receive disabled
        {"true", "true", "", "false", "true", "true", "false"}, // peer send disabled
        {"true", "true", "recv", "true", "true", "true", "true"},
        {"true", "true", "both", "true", "true", "false", "false"},
        {"true", "", "", "true", "true", "true", "false"}, // a missing option disables
    };
    plugin_host h;
    for (const auto& c : cases) {
        auto op = side_options(false), cl = side_options(true);
        cl.initial_state = {{"file_transfer.send", json('"' + std::string(c.client_send) + '"')}};
        if (*c.client_recv)
            cl.initial_state.emplace_back("file_transfer.recv",
                                          json('"' + std::string(c.client_recv) + '"'));
        if (*c.client_limit)
            cl.initial_state.emplace_back(
                "app_on.connect.file_transfer",
                json(std::string(R"({"limit":")") + c.client_limit + R"("})"));
        op.initial_state = {{"file_transfer.send", json('"' + std::string(c.op_send) + '"')},
                            {"file_transfer.recv", json('"' + std::string(c.op_recv) + '"')}};
        connection conn(op, cl);
        const std::string label = std::string(c.client_send) + "/" + c.client_recv + "/" +
                                  c.client_limit + " op " + c.op_send + "/" + c.op_recv;
        EXPECT_EQ(conn.client.text("file_transfer.permissions.send"), c.send) << label;
        EXPECT_EQ(conn.client.text("file_transfer.permissions.recv"), c.recv) << label;
        // The operator ignores the client's bits and keeps its own.
        EXPECT_EQ(conn.op.text("file_transfer.permissions.send"), c.op_send) << label;
    }
}

TEST(FtSession, RequestNeedsThePeersSendDialog) {
    plugin_host h;
    zarnjson::element reply;
    std::string error;
    {
        connection c(side_options(false), side_options(true));
        EXPECT_TRUE(c.op.host->tree().call_state_callback("request", {}, reply, error)) << error;
    }
    // A peer that never announced its send dialog.
    auto alone = host::host_session::create(file_transfer_session::create, side_options(false));
    auto* socket = alone->open_socket();
    alone->connect();
    EXPECT_FALSE(alone->tree().call_state_callback("request", {}, reply, error));
    EXPECT_NE(error.find("handle_callback"), std::string::npos) << error;
    // A packet that is neither a transfer packet nor a command changes nothing.
    netbuf junk = netbuf::from_string("\x05junk");
    EXPECT_EQ(socket->receive(junk.handle()), 0);
    alone->shut_down();
}

TEST(FtSession, AfterShutdownSendsAreDroppedAndAuditIsGone) {
    plugin_host h;
    connection c(side_options(false), side_options(true));
    tarq::refc_obj<ft::transfer_session> session(&c.op.session());
    const std::size_t sent = c.op.host->outbox().size();
    c.op.socket->close();
    EXPECT_FALSE(session->audit());
    netbuf packet = netbuf::from_string("x");
    session->send(packet);
    EXPECT_EQ(c.op.host->outbox().size(), sent);
    // A second shutdown has no audit object left to detach.
    EXPECT_THROW(session->shutdown(), tarq::exception);
}

} // namespace
} // namespace ft_test

namespace ft_test {
namespace {

class fake_transfer final : public ft::transfer_ifc {
  public:
    fake_transfer(std::string key, bool accepts) : key_(std::move(key)), accepts_(accepts) {}
    std::string key() const override { return key_; }
    void cancel_remote_restart() override { ++cancelled; }
    void on_packet(int64_t, netbuf&) override {}
    void on_notification(netbuf&) override {}
    bool accepts_data() const override { return accepts_; }
    int cancelled = 0;

  private:
    std::string key_;
    bool accepts_;
};

TEST(FtSession, RegistryReplacesFinishesAndDrivesActiveNet) {
    plugin_host h;
    connection c(side_options(false), side_options(true));
    ft::transfer_session& s = c.op.session();
    tarq::refc_obj<fake_transfer> first(new fake_transfer("recv_1", true));
    tarq::refc_obj<fake_transfer> second(new fake_transfer("recv_1", true));
    s.register_transfer(first);
    EXPECT_TRUE(eventually([&] { return c.op.text("file_transfer.active_net") == "1"; }));
    s.register_transfer(second);
    EXPECT_EQ(first->ref_count(), 1u); // replaced and released
    EXPECT_EQ(s.find_transfer("recv_1").raw(), second.raw());

    s.finish_transfer("recv_9", 3); // not registered: nothing recorded
    EXPECT_EQ(s.finished_count("recv_9"), 0);
    s.finish_transfer("recv_1", 2);
    EXPECT_EQ(s.finished_count("recv_1"), 2);
    EXPECT_FALSE(s.find_transfer("recv_1"));
    EXPECT_TRUE(eventually([&] { return c.op.text("file_transfer.active_net") == "0"; }));

    // A placeholder that drops data does not count as active; shutdown cancels
    // every transfer and keeps them reachable. Each update is waited for
    // from a value it must overwrite.
    auto updated = [&] {
        return eventually([&] { return c.op.text("file_transfer.active_net") == "0"; });
    };
    tarq::refc_obj<fake_transfer> placeholder(new fake_transfer("send_2", false));
    c.op.host->tree().set_text("file_transfer.active_net", "stale");
    s.register_transfer(placeholder);
    EXPECT_TRUE(updated());
    c.op.socket->close();
    EXPECT_EQ(placeholder->cancelled, 1);
    EXPECT_TRUE(s.find_transfer("send_2"));
    c.op.host->tree().set_text("file_transfer.active_net", "stale");
    s.unregister_transfer(*placeholder);
    EXPECT_FALSE(s.find_transfer("send_2"));
    EXPECT_TRUE(updated());
}

TEST(FtSession, CommonServicesReadAndAsk) {
    plugin_host h;
    connection c(side_options(false), side_options(true));
    auto services = ft_common::v4_impl::make(&c.client.session());
    auto& tree = c.client.host->tree();

    tree.set_text("file_transfer.file_transfer.list", "TRUE");
    EXPECT_FALSE(services->is_permitted("list")); // exactly "true" only
    tree.set_text("file_transfer.file_transfer.list", "true");
    EXPECT_TRUE(services->is_permitted("list"));
    EXPECT_TRUE(services->is_permitted("send")); // published by the socket
    EXPECT_FALSE(services->is_permitted("other"));
    EXPECT_FALSE(services->skip_permission_check());
    EXPECT_EQ(services->host_session_text().rfind("client-session-", 0), 0u);
    // The desktop session's state as the host reports it: only another text is inactive.
    EXPECT_FALSE(services->win_session_inactive());
    h.host.tree().set_text("win_session_status", "locked");
    EXPECT_TRUE(services->win_session_inactive());
    h.host.tree().set_text("win_session_status", "active");
    EXPECT_FALSE(services->win_session_inactive());

    bool present = true;
    EXPECT_FALSE(services->files_managed_remotely(&present));
    EXPECT_FALSE(present);
    services->set_files_managed_remotely(true);
    EXPECT_TRUE(services->files_managed_remotely(&present) && present);

    // Dialog requests go by name to the host, whose scripted answer comes back.
    std::vector<std::string> asked;
    for (const char* name : {"file_transfer.message.remote", "message.async",
                             "file_transfer.message.async", "file_transfer.get_topic_link"})
        tree.on_request(name, [&asked, name](const zarnjson::element&, host::pending_reply reply) {
            asked.emplace_back(name);
            reply.value(
                json(std::string(name) == "file_transfer.get_topic_link" ? "7" : R"("ok")"));
        });
    EXPECT_EQ(services->post_message(json("{}"), true, false).wait(-1, true).get_string_at("", ""),
              "ok");
    (void)services->post_message(json("{}"), false, true).wait(-1, true);
    (void)services->post_message(json("{}"), false, false).wait(-1, true);
    // A number as the link answers the empty text.
    EXPECT_EQ(services->get_topic_link("help").wait(-1, true), "");
    EXPECT_EQ(asked, (std::vector<std::string>{"file_transfer.message.remote", "message.async",
                                               "file_transfer.message.async",
                                               "file_transfer.get_topic_link"}));
}

} // namespace
} // namespace ft_test
