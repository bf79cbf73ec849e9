// The remote file manager: the call table, the file commands' status table
// on a real tree, and, over two linked sessions, consent, permissions, the
// audit history and the peer's dialogs.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/io/netbuf.h"
#include "foundation/io/packet.h"
#include "foundation/task/task.h"
#include "foundation/testing/fs_test_util.h"
#include "ft_session/audit/audit.h"
#include "ft_session/common/v4_impl.h"
#include "ft_session/file_manager/callback_handler.h"
#include "ft_session/file_manager/file_command.h"
#include "ft_session/file_manager/rpc_call.h"
#include "ft_session/testing/ft_fixture.h"

namespace ft_test {
namespace {

using zarnjson::element;

// Gives -1 when there is no numeric status, so a null reply or a history page can't be mistaken
// for a command's result.
int64_t status_of(const element& e) {
    int64_t status = -1;
    if (const auto* s = e.find("status")) s->get_number(status);
    return status;
}

// ---- the call table ---------------------------------------------------------------

netbuf reply_frame(uint64_t id, const std::string& error, const std::string& result) {
    // Builds a reply as the peer would send it. The error text is always present, and empty means
    // success; a result is added only then. The id goes in last, as the call table needs it to
    // find the waiting call.
    netbuf packet;
    if (error.empty()) json(result).push(packet);
    netbuf_packet::push_string(packet, error);
    netbuf_packet::push_ulong(packet, id);
    return packet;
}

// Waits for the call to end, whether it succeeded or failed, and decodes it. An error reply comes
// out as an exception, which the "na" case below catches.
element decoded(tarq::fut<netbuf>& call) {
    auto caught = tarq::start_catch(tarq::inline_executor(), call);
    return ft_file::decode_rpc_reply(caught.wait(-1, true));
}

TEST(FtRpcCall, IdsRepliesInAnyOrderAndClearing) {
    // The table is given a pointer to this mutex, so the mutex is declared first and outlives it.
    tarq::rec_mutex mutex;
    auto table = std::make_unique<tarq::rpc_call>(&mutex);
    netbuf first_packet, second_packet;
    uint64_t first_id = 0, second_id = 0;
    auto first = table->new_call(first_packet, &first_id);
    auto second = table->new_call(second_packet, &second_id);
    EXPECT_EQ(first_id, 1u);
    EXPECT_EQ(second_id, 2u);
    uint64_t pushed = 0;
    // new_call has written the id into the packet as well as returning it; that copy is what the
    // peer sends back with its reply.
    netbuf_packet::pop_ulong(first_packet, pushed);
    EXPECT_EQ(pushed, 1u);

    // Call 2 is answered before call 1, so the replies can only be matched by id and not by order
    // of arrival.
    auto reply = reply_frame(2, "", R"({"status":200})");
    table->on_response(reply);
    auto unknown = reply_frame(7, "", "1");
    table->on_response(unknown); // dropped
    auto failed = reply_frame(1, "na", "");
    table->on_response(failed);
    EXPECT_EQ(status_of(decoded(second)), 200);
    try {
        decoded(first);
        ADD_FAILURE() << "a failure reply must fail the call";
    } catch (const tarq::exception& e) {
        EXPECT_STREQ(e.what(), "remote error: na");
    }

    netbuf third_packet;
    auto third = table->new_call(third_packet);
    // Destroying the table with a call pending fails that call at once, so a caller never waits
    // for a reply that can no longer be delivered.
    table.reset();
    ASSERT_EQ(third.status(), tarq::fut_failed);
    EXPECT_EQ(third.get_exception()->message(), "clearing");
}

TEST(FtRpcCall, APendingCallTimesOutAndAFailedSendFailsAtOnce) {
    tarq::rec_mutex mutex;
    // The second argument is the timeout, kept short here so that the call expires within the wait
    // below.
    tarq::rpc_call table(&mutex, 50);
    netbuf packet;
    uint64_t id = 0;
    auto call = table.new_call(packet, &id);
    EXPECT_TRUE(eventually([&] { return call.status() == tarq::fut_failed; }));
    EXPECT_EQ(call.get_exception()->message(), "rpc call timed out");
    // The late reply finds nothing.
    auto late = reply_frame(id, "", "1");
    // The call has already failed and left the table, so its id is treated like an unknown one.
    table.on_response(late);

    netbuf unsent;
    auto call2 = table.new_call(unsent, &id);
    // A caller whose packet could not be sent need not sit out the timeout: fail_call ends the
    // call with the given error and removes its entry, leaving no call pending.
    table.fail_call(id, tarq::exception("rpc request not sent"));
    EXPECT_EQ(call2.status(), tarq::fut_failed);
    EXPECT_EQ(table.pending_count(), 0u);
}

// ---- the file commands on a real tree ---------------------------------------------------

// The services file_command reads, without a connection.
class fake_service final : public ft_common::v4_ifc {
  public:
    // Switches a test sets before running a command; by default the session is active and sending
    // is allowed.
    bool inactive = false, send_permitted = true, rpc_v2 = false;
    // Messages and transfers are only recorded, so a test can count what a command caused.
    std::vector<std::pair<element, bool>> messages; // message, remote
    std::vector<std::vector<std::string>> transfers;
    std::string transfer_id = "t1";

    std::string start_transfer(const std::vector<std::string>& paths, const std::string&, bool,
                               const std::string&, const std::string&) override {
        transfers.push_back(paths);
        return transfer_id;
    }
    bool win_session_inactive() override { return inactive; }
    // Only "send" can be refused here. The general permission of a command is a separate argument
    // of file_command.
    bool is_permitted(const std::string& kind) override { return kind != "send" || send_permitted; }
    // The returned future has no result behind it; the tests look only at the recorded message and
    // whether it was meant for the peer.
    tarq::fut<element> post_message(const element& message, bool remote, bool) override {
        messages.emplace_back(message, remote);
        return tarq::fut<element>();
    }
    tarq::fut<std::string> get_topic_link(const std::string&) override {
        return tarq::fut<std::string>();
    }
    // Text comes back unchanged, so a title keeps its "[]" prefix in the checks.
    std::string translate(const std::string& text) override { return text; }
    std::string desktop_dir() override { return "/desk"; }
    std::string destination_dir() override { return "/drop"; }
    bool has_rpc() override { return true; }
    bool has_rpc_v2() override { return rpc_v2; }
    bool skip_permission_check() override { return false; }
    void set_remote_files_managed_by_me(bool) override {}
    void set_files_managed_remotely(bool) override {}
    bool files_managed_remotely(bool* present) override {
        if (present) *present = false;
        return false;
    }
    bool manager_opened() override { return false; }
    void set_manager_opened() override {}
    void open_event_log() override {}
    void set_value(const std::string&, const std::string&) override {}
    std::string empty_text() override { return ""; }
    void set_audit_count(int64_t) override {}
    bool is_client() override { return true; }
    // Every send fails, which is what the test of an unsendable request builds on.
    bool send(const netbuf&) override { return false; }
    std::string host_session_text() override { return "fake"; }
    tarq::tr_callback& translator() override { return plugin::get_translator(); }
};

// Uses lstat, so a dangling link counts as present and a link is judged apart from its target.
// With stat, the "dangling" case would report the link as missing.
bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

TEST(FtFileCommand, StatusTable) {
    plugin_host h;
    // Several files are handled one by one, and an error doesn't undo or stop the rest. With "mv a
    // b c", a is moved to b and then c, lacking a partner, gives 400. With "mkdir sub new", sub
    // gives 409 but new is still created. With "rm none sub", the missing file gives 404 and sub
    // still goes, contents included.
    struct {
        const char* label;
        const char* command;
        std::vector<std::string> files; // "@" stands for the tree's root
        int64_t status;
        std::vector<std::string> present, absent;
        bool rpc_v2 = false;
    } cases[] = {
        {"mv a b, then c without destination",
         "mv",
         {"@/a", "@/b", "@/c"},
         400,
         {"@/b", "@/c"},
         {"@/a"}},
        {"mv into another folder", "mv", {"@/a", "@/sub/a"}, 400, {"@/a"}, {"@/sub/a"}},
        {"mv onto an existing file", "mv", {"@/a", "@/c"}, 409, {"@/a", "@/c"}, {}},
        {"mv onto a dangling link", "mv", {"@/a", "@/dangling"}, 409, {"@/a", "@/dangling"}, {}},
        {"mv of a missing file", "mv", {"@/none", "@/other"}, 500, {}, {"@/other"}},
        {"mv onto itself", "mv", {"@/a", "@/a"}, 200, {"@/a"}, {}},
        {"mkdir, the first existing", "mkdir", {"@/sub", "@/new"}, 409, {"@/new"}, {}},
        {"rm missing then existing", "rm", {"@/none", "@/sub"}, 404, {}, {"@/sub", "@/sub/x"}},
        {"rm of a link leaves its target", "rm", {"@/link"}, 200, {"@/sub/x"}, {"@/link"}},
        {"a .. component", "rm", {"@/sub/../a"}, 400, {"@/a"}, {}},
        {"a relative path", "mkdir", {"relative"}, 400, {}, {}},
        {"a doubled slash for a v2 peer", "rm", {"@//a"}, 500, {"@/a"}, {}, true},
        {"a doubled slash otherwise", "rm", {"@//a"}, 200, {}, {"@/a"}},
        {"an unknown command", "cp", {"@/a"}, 501, {"@/a"}, {}},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh tree, since the commands really move and delete files.
        tarq_test::temp_tree tree;
        tree.write("a", "a");
        tree.write("c", "c");
        ::mkdir(tree.path("sub").c_str(), 0755);
        tree.write("sub/x", "x");
        ASSERT_EQ(::symlink(tree.path("sub").c_str(), tree.path("link").c_str()), 0);
        // "gone" is never created, so this link has no target; moving a file onto it must still be
        // refused as a conflict.
        ASSERT_EQ(::symlink(tree.path("gone").c_str(), tree.path("dangling").c_str()), 0);
        // Only a leading "@" is replaced. "@//a" therefore keeps its doubled slash after the root,
        // and "relative" stays relative.
        auto at = [&](std::string p) {
            if (p[0] == '@') p = tree.root() + p.substr(1);
            return p;
        };
        element argument;
        auto& files = argument.at_path("files").make_array();
        for (const auto& f : c.files)
            files.emplace_back().make_string() = at(f);
        fake_service service;
        service.rpc_v2 = c.rpc_v2;
        const element result = file_command(service, c.command, argument, true, true);
        EXPECT_EQ(status_of(result), c.status) << c.label;
        for (const auto& p : c.present)
            EXPECT_TRUE(exists(at(p))) << c.label << ": " << p;
        for (const auto& p : c.absent)
            EXPECT_FALSE(exists(at(p))) << c.label << ": " << p;
    }
}

TEST(FtFileCommand, RefusalsBeforeAnyPath) {
    plugin_host h;
    // Each row breaks one precondition and leaves the others met, so the status shows which check
    // refused. "permitted" goes to file_command as an argument, while "inactive" and
    // "send_permitted" are answered by the service. Only a send refused for lack of permission
    // also posts a message, hence its count of 1; only the accepted send starts a transfer.
    struct {
        const char* label;
        const char* command;
        const char* argument;
        bool permitted, inactive, send_permitted;
        int64_t status;
        std::size_t transfers, messages;
    } cases[] = {
        {"inactive session", "rm", R"({"files":["/x"]})", true, true, true, 503, 0, 0},
        {"not permitted", "rm", R"({"files":["/x"]})", false, false, true, 403, 0, 0},
        {"send not permitted tells the user", "send_dest", R"({"files":["/x"],"destination":"/d"})",
         false, false, true, 403, 0, 1},
        {"files as text", "rm", R"({"files":"/x"})", true, false, true, 403, 0, 0},
        {"send disabled", "send_dest", R"({"files":["/x"],"destination":"/d"})", true, false, false,
         403, 0, 0},
        {"no destination", "send_dest", R"({"files":["/x"]})", true, false, true, 403, 0, 0},
        {"a send path with ..", "send_dest", R"({"files":["/a/../x"],"destination":"/d"})", true,
         false, true, 400, 0, 0},
        {"send", "send_dest", R"({"files":["/tmp"],"destination":"/d"})", true, false, true, 200, 1,
         0},
    };
    for (const auto& c : cases) {
        fake_service service;
        service.inactive = c.inactive;
        service.send_permitted = c.send_permitted;
        const element result =
            file_command(service, c.command, json(c.argument), c.permitted, true);
        EXPECT_EQ(status_of(result), c.status) << c.label;
        EXPECT_EQ(service.transfers.size(), c.transfers) << c.label;
        // Stops the test on a wrong count, because the first message is read just below.
        ASSERT_EQ(service.messages.size(), c.messages) << c.label;
        if (c.messages) {
            EXPECT_TRUE(service.messages[0].second) << "the peer's user is told";
            EXPECT_EQ(service.messages[0].first.get_string_at("title", ""), "[]Permissions");
        }
        if (c.status == 200) {
            // A started transfer is reported by the id that start_transfer returned, so the caller
            // can follow it.
            EXPECT_EQ(result.get_string_at("transfer", ""), "t1");
        }
    }
}

// The session's own services tell an inactive desktop session from the host's
// status, and the command is refused before any path is looked at.
TEST(FtFileCommand, AnInactiveSessionRefusesThroughTheSessionServices) {
    // This host is the one whose status the session services read; the connection's own side hosts
    // are not touched by the status change below.
    plugin_host h;
    connection c(side_options(false), side_options(true));
    auto services = ft_common::v4_impl::make(&c.client.session());
    tarq_test::temp_tree tree;
    tree.write("a", "a");
    const element argument = json(R"({"files":[")" + tree.path("a") + R"("]})");
    // The order matters: "locked" must leave the file in place so that "active" still has
    // something to delete. Swapped round, the file would be gone before the locked case checks for
    // it.
    for (const auto& [status_text, status] :
         std::vector<std::pair<std::string, int64_t>>{{"locked", 503}, {"active", 200}}) {
        h.host.tree().set_text("win_session_status", status_text);
        EXPECT_EQ(status_of(file_command(*services, "rm", argument, true, true)), status)
            << status_text;
        // Both sides are booleans: the file must still exist exactly when the status was 503.
        EXPECT_EQ(::access(tree.path("a").c_str(), F_OK) == 0, status == 503) << status_text;
    }
}

TEST(FtRpcCall, ARequestThatCannotBeSentFailsAtOnce) {
    plugin_host h;
    // Built on the fake service, whose send reports failure, so the request gets as far as the
    // call table but not to a peer.
    auto handler = tarq::make_refc<callback_handler>(
        tarq::refc_obj<ft_common::v4_ifc>(new fake_service), nullptr);
    auto reply = ft_file::send_rpc_request(handler, "list", json("{}"));
    ASSERT_EQ(reply.status(), tarq::fut_failed);
    EXPECT_EQ(reply.get_exception()->message(), "rpc request not sent");
    // The failed request has also taken its entry out of the table, rather than leaving it there
    // until the timeout.
    EXPECT_EQ(handler->calls().pending_count(), 0u);
}

// ---- over two linked sessions -------------------------------------------------------

// Host answers a test scripts: dialogs are held until the test answers them.
struct scripted_host {
    // Guards the list, since dialogs arrive from session threads while the test thread counts and
    // answers them.
    std::mutex m;
    std::vector<std::pair<element, host::pending_reply>> dialogs;

    // Storing the reply object without using it keeps the plug-in's question open until answer is
    // called.
    void hold_dialogs(side& s) {
        s.host->tree().on_request("message.async", [this](const element& v, host::pending_reply r) {
            std::lock_guard<std::mutex> g(m);
            dialogs.emplace_back(v, std::move(r));
        });
    }
    std::size_t count() {
        std::lock_guard<std::mutex> g(m);
        return dialogs.size();
    }
    // Wait for count to reach i + 1 first, as at() throws for a dialog not yet asked. Answered
    // dialogs stay in the list, so indexes keep growing: the second question of a test is number 1
    // even after the first was answered.
    void answer(std::size_t i, const char* action) {
        std::lock_guard<std::mutex> g(m);
        element a;
        a.at_path("action").make_string() = action;
        dialogs.at(i).second.value(a);
    }
};

void help_link(side& s, const char* link) {
    // The consent question fetches this link before it can be shown. The pointer itself is
    // captured, so pass a string literal or something that outlives the host's handler.
    s.host->tree().on_request("file_transfer.get_topic_link",
                              [link](const element&, host::pending_reply r) {
                                  element e;
                                  e.make_string() = link;
                                  r.value(e);
                              });
}

// A host request of the file manager view; waits for its reply.
element request(side& s, const std::string& name, const element& payload,
                std::string* error = nullptr) {
    // A failed call gives a null element, for which status_of returns -1. The host's error text is
    // lost unless the caller passes a string for it.
    element out;
    std::string text;
    if (!s.host->tree().call_state_callback(name, payload, out, text)) {
        if (error) *error = text;
        out.reset();
    }
    return out;
}

// Needed wherever a request waits on a dialog, since a direct call would block the very thread
// that has to answer it. The side is captured by reference and must outlive the call. A future
// from std::async also waits in its destructor, so a test has to answer the dialog before the
// future goes out of scope.
std::future<element> request_async(side& s, const std::string& name, const element& payload) {
    return std::async(std::launch::async,
                      [&s, name, payload] { return request(s, name, payload); });
}

// Counts by state alone, whatever the record's type: "request" covers questions for permission as
// well as file commands.
std::size_t records(side& s, const std::string& state) {
    std::size_t n = 0;
    for (const auto& r : s.host->audit_records()->records())
        for (const auto& [key, value] : r.pairs)
            if (key == "state" && value == state) ++n;
    return n;
}

// The client's list feature is switched on through its initial state, as the text "true". Level 2
// is the level at which the file-transfer records are written, so the tests can count them.
host::session_options client_with_list() {
    auto o = side_options(true);
    o.audit_level = 2;
    o.initial_state.emplace_back("file_transfer.file_transfer.list", json(R"("true")"));
    return o;
}

TEST(FtFileManager, ConsentYesAnswersBothWaitingRequests) {
    plugin_host h;
    tarq_test::temp_tree tree;
    tree.write("f", "12345");
    connection c(side_options(false), client_with_list());
    scripted_host client_host;
    client_host.hold_dialogs(c.client);
    help_link(c.client, "https://help/fm");
    const element list = json(R"({"n":")" + tree.root() + R"(","c":10})");
    // Both requests start before any answer, so the second one finds a question already open.
    auto first = request_async(c.op, "list.remote", list);
    auto second = request_async(c.op, "list.remote", list);
    // Two questions' records, one dialog; nothing answered yet. The requests
    // themselves are read, and recorded, only once the peer may run them.
    ASSERT_TRUE(eventually([&] { return records(c.client, "request") >= 2; }));
    // The second request joins the open question instead of showing another dialog.
    EXPECT_EQ(client_host.count(), 1u);
    // Neither listing may be returned before consent; the short wait gives a premature reply the
    // chance to show itself.
    EXPECT_EQ(first.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    {
        // The block ends the lock before answer is called: it takes the same non-recursive mutex
        // and would otherwise deadlock.
        std::lock_guard<std::mutex> g(client_host.m);
        const element& dialog = client_host.dialogs[0].first;
        EXPECT_EQ(dialog.get_string_at("buttons", ""), "yes|no");
        EXPECT_EQ(dialog.get_string_at("titlesForButtons.yes", ""), "Allow");
        EXPECT_NE(dialog.get_string_at("text", "").find(R"(href="https://help/fm")"),
                  std::string::npos);
    }
    // One answer settles both waiting requests.
    client_host.answer(0, "yes");
    for (auto* f : {&first, &second}) {
        const element reply = f->get();
        EXPECT_EQ(status_of(reply), 200);
        // The tree holds a single file, so the listing must have one entry.
        EXPECT_EQ(reply.find("f")->array_items()->size(), 1u);
    }
    // The one "yes" is recorded for each request that waited, hence two grants.
    EXPECT_EQ(records(c.client, "grant"), 2u);
    // Two questions for permission plus, once allowed, the two list commands: 2 + 2 = 4.
    EXPECT_EQ(records(c.client, "request"), 4u);
    EXPECT_EQ(c.client.text("file_transfer.permissions.files_managed_remotely"), "true");
    // Known now: the next request asks nobody.
    EXPECT_EQ(status_of(request(c.op, "list.remote", list)), 200);
    EXPECT_EQ(client_host.count(), 1u);
    // Unless the peer asks for permission again.
    auto again = request_async(c.op, "permission.remote", json(R"({"action":"request"})"));
    ASSERT_TRUE(eventually([&] { return client_host.count() == 2; }));
    // Index 1, as the answered first dialog is still in the list.
    client_host.answer(1, "no");
    // Being refused is a valid answer to a request for permission, so the status is 200 and only
    // "granted" is 0. Comparing text on both sides needs the expected value to pass through the
    // same parser and printer.
    EXPECT_EQ(again.get().to_string(), json(R"({"granted":0,"status":200})").to_string());
    EXPECT_EQ(c.client.text("file_transfer.permissions.files_managed_remotely"), "false");
}

TEST(FtFileManager, ConsentNoAndAFailedQuestionRefuse) {
    plugin_host h;
    // Each round uses a new connection, so that a decision from the first can't answer the second.
    for (const bool question_fails : {false, true}) {
        connection c(side_options(false), client_with_list());
        scripted_host client_host;
        client_host.hold_dialogs(c.client);
        // Without a help link the question cannot be asked.
        if (!question_fails) help_link(c.client, "");
        auto reply = request_async(c.op, "mkdir.remote", json(R"({"files":["/tmp/never"]})"));
        if (!question_fails) {
            ASSERT_TRUE(eventually([&] { return client_host.count() == 1; }));
            client_host.answer(0, "no");
        }
        // A question that can't be asked counts as a refusal, with the same status as a "no", and
        // the folder is not created in either case.
        EXPECT_EQ(status_of(reply.get()), 403) << question_fails;
        // In the failing round the link is missing, so the dialog is never reached and no answer
        // has to be given.
        EXPECT_EQ(client_host.count(), question_fails ? 0u : 1u);
        EXPECT_FALSE(exists("/tmp/never"));
    }
}

// What a host does with the plug-in's own request of a name it subscribed:
// hands it to the subscription, without waiting for it. Joined before the
// sessions go.
struct plugin_router {
    // Registers for the prefixed name the plug-in asks for and passes the value to the same side's
    // subscription under the bare name.
    plugin_router(side& s, const std::string& name) {
        s.host->tree().on_request(
            "file_transfer." + name, [this, &s, name](const element& v, host::pending_reply r) {
                std::lock_guard<std::mutex> g(m);
                // The subscription may block, so it runs on a thread of its own and the handler
                // returns at once. The lambda is mutable because the reply, moved into it, is used
                // up there.
                threads.emplace_back([&s, name, v, reply = std::move(r)]() mutable {
                    reply.value(request(s, name, v));
                });
            });
    }
    // Joining under the lock can't deadlock, because the threads themselves never take it. Declare
    // the router after the connection, so that it is destroyed first and the side each thread
    // refers to is still alive.
    ~plugin_router() {
        std::lock_guard<std::mutex> g(m);
        for (auto& t : threads)
            t.join();
    }
    std::mutex m;
    std::vector<std::thread> threads;
};

TEST(FtFileManager, PermissionGrantAndRevoke) {
    plugin_host h;
    tarq_test::temp_tree tree;
    connection c(side_options(false), client_with_list());
    // A local "permission" command makes the plug-in ask its host for "permission.remote"; without
    // this router the peer would not be told.
    plugin_router router(c.client, "permission.remote");
    scripted_host client_host;
    client_host.hold_dialogs(c.client);
    const element list = json(R"({"n":")" + tree.root() + R"("})");
    // Granting again after a revoke shows that neither decision is final.
    struct {
        const char* action;
        const char* stored;
        int64_t peer_status;
    } steps[] = {{"grant", "true", 200}, {"revoke", "false", 403}, {"grant", "true", 200}};
    for (const auto& s : steps) {
        element payload;
        payload.at_path("action").make_string() = s.action;
        EXPECT_EQ(status_of(request(c.client, "permission", payload)), 200);
        EXPECT_EQ(c.client.text("file_transfer.permissions.files_managed_remotely"), s.stored);
        // The peer hears of it.
        EXPECT_TRUE(eventually([&] {
            // The peer's copy changes a moment after the local command returns, so it has to be
            // waited for.
            return c.op.text("file_transfer.permissions.remote_files_managed_by_me") == s.stored;
        })) << s.action;
        EXPECT_EQ(status_of(request(c.op, "list.remote", list)), s.peer_status) << s.action;
    }
    // A stored decision, even a refusal, answers the peer without a dialog; the 403 after "revoke"
    // asked nobody.
    EXPECT_EQ(client_host.count(), 0u);
    std::string error;
    // An unknown action fails the call itself rather than giving a status, and leaves the last
    // grant in force.
    request(c.client, "permission", json(R"({"action":"allow"})"), &error);
    EXPECT_EQ(error, "unknown cmd");
    EXPECT_EQ(c.client.text("file_transfer.permissions.files_managed_remotely"), "true");
}

TEST(FtFileManager, AuditHistoryPages) {
    plugin_host h;
    tarq_test::temp_tree tree;
    connection c(side_options(false), client_with_list());
    const element list = json(R"({"n":")" + tree.root() + R"("})");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(status_of(request(c.client, "list", list)), 200);
    // Each command: its request and its result record.
    ASSERT_TRUE(eventually([&] {
        // A history page has no status, so -1 is expected here. A failed call would give -1 as
        // well, which is why "total" is also required.
        return status_of(request(c.client, "audit.history", json("{}"))) == -1 &&
               request(c.client, "audit.history", json("{}")).find("total");
    }));
    const element all = request(c.client, "audit.history", json("{}"));
    int64_t total = 0;
    all.find("total")->get_number(total);
    // Three listings with a request and a result record each: 3 * 2 = 6.
    EXPECT_EQ(total, 6);
    // "from" is included and "to" is not, so 2 to 4 gives records 2 and 3, and the page's first
    // entry equals the third of the full history.
    const element page = request(c.client, "audit.history", json(R"({"from":2,"to":4})"));
    ASSERT_TRUE(page.find("data"));
    EXPECT_EQ(page.find("data")->array_items()->size(), 2u);
    EXPECT_EQ(page.find("data[0]")->to_string(), all.find("data[2]")->to_string());
    // The history ends at 6, so a "to" of 9 is out of range; the answer is null and not a
    // shortened page holding record 5.
    EXPECT_EQ(request(c.client, "audit.history", json(R"({"from":5,"to":9})")).kind(),
              zarnjson::kind_null);
}

TEST(FtFileManager, ThePeersMessageShowsPlainKnownMembers) {
    plugin_host h;
    connection c(side_options(false), client_with_list());
    scripted_host client_host;
    client_host.hold_dialogs(c.client);
    // The message mixes what may pass with what must not: a leading output marker in two texts, a
    // button title that is a number, and an unknown member.
    auto answer = request_async(
        c.op, "message.remote",
        json(R"({"text":"[output=html]<b>hi</b>","title":"t","buttons":"yes|no",)"
             R"("titlesForButtons":{"yes":"[output=html]<i>y</i>","no":7},"script":"x"})"));
    ASSERT_TRUE(eventually([&] { return client_host.count() == 1; }));
    {
        std::lock_guard<std::mutex> g(client_host.m);
        // The markers are stripped, so the tags left behind are plain text to the dialog. The
        // numeric title for "no" and the "script" member are dropped, while the known text members
        // get through.
        EXPECT_EQ(client_host.dialogs[0].first.to_string(),
                  json(R"({"buttons":"yes|no","text":"<b>hi</b>","title":"t",)"
                       R"("titlesForButtons":{"yes":"<i>y</i>"}})")
                      .to_string());
    }
    client_host.answer(0, "yes");
    EXPECT_EQ(answer.get().get_string_at("action", ""), "yes");
    // A peer that did not announce the file manager shows nothing here.
    c.client.session().caps.has_rpc = false;
    // The receiving side checks what it knows of its peer, so the call itself goes through and
    // returns 500, and the dialog count stays at 1.
    EXPECT_EQ(status_of(request(c.op, "message.remote", json(R"({"text":"x"})"))), 500);
    EXPECT_EQ(client_host.count(), 1u);
}

TEST(FtFileManager, RemoteCommandsNeedThePeersRpc) {
    plugin_host h;
    auto cl = client_with_list();
    // The client never announces has_rpc: a flag the operator's host turns off.
    connection c(side_options(false), cl);
    // Changes the operator's own view of what its peer supports, so the remote command is refused
    // on the operator's side.
    c.op.session().caps.has_rpc = false;
    std::string error;
    request(c.op, "list.remote", json(R"({"n":"/"})"), &error);
    // The refusal reaches the host as a failed callback with a general error text, not as a reply
    // with a status.
    EXPECT_EQ(error, ":Error in 'handle_callback_ex'");
}

} // namespace
} // namespace ft_test
