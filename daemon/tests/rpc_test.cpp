/*
 * Checks the daemon's request protocol at three depths: exact packet bytes, the dispatcher called
 * in-process, and client and service talking over a real socket. Packets behave as stacks, with
 * the last value pushed read first, so a request ends with its command and a reply ends with its
 * error text. Byte-level tests swap the client's transport for a recording one, while others hand
 * requests to ipc_2_ifc or start a test server under a unique name. The transport and the session
 * lookup are shared instances, so the helpers that replace them put the previous one back on
 * destruction and must be nested.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <optional>

#include "daemon/callers/session_lookup.h"
#include "daemon/client/ifc.h"
#include "daemon/client/safe_id.h"
#include "daemon/os/os_ipc.h"
#include "daemon/service/ipc_2_ifc.h"
#include "daemon/testing/printed_pid.h"
#include "daemon_test_util.h"
#include "foundation/flag/testing/scoped_flag.h"
#include "foundation/io/packet.h"
#include "foundation/ipc/ipc.h"
#include "foundation/testing/fs_test_util.h"

namespace {

using daemon_test::recording_service;
using tarq_test::failure_of;

// Stands in for the socket: keeps the request and answers with a canned reply.
class canned_ipc final : public daemon_impl::os_ipc {
  public:
    // Construction is enough to redirect ipc_client(), because set_instance returns the instance
    // it replaces and the destructor hands that back.
    explicit canned_ipc(std::string reply) : reply_(std::move(reply)) {
        previous_ = daemon_impl::os_ipc::set_instance(this);
    }
    ~canned_ipc() { daemon_impl::os_ipc::set_instance(previous_); }
    std::string transact(const std::string& request) override {
        // Overwritten by each call, so a test sees the latest request; it stays empty if the
        // client never got as far as sending.
        request_ = request;
        return reply_;
    }
    std::string request_;

  private:
    std::string reply_;
    daemon_impl::os_ipc* previous_;
};

// Points the client at one socket name for the life of the object.
class client_on {
  public:
    // ipc_ is a member, so it is fully built before its address is installed, and the destructor
    // body restores the old instance before ipc_ is destroyed.
    explicit client_on(const std::string& name) : ipc_(name) {
        previous_ = daemon_impl::os_ipc::set_instance(&ipc_);
    }
    ~client_on() { daemon_impl::os_ipc::set_instance(previous_); }

  private:
    daemon_impl::socket_ipc ipc_;
    daemon_impl::os_ipc* previous_;
};

// Sessions as logind would report them: the caller's own, and who owns which.
class fixed_sessions final : public daemon_impl::session_lookup {
  public:
    fixed_sessions() { previous_ = set_instance(this); }
    ~fixed_sessions() { set_instance(previous_); }
    // The pid is ignored: every caller is placed in the same session, and an empty own means the
    // caller has none.
    std::string session_of_pid(pid_t) override { return own; }
    // A session missing from the table has no owner at all, which is distinct from being owned by
    // root, uid 0.
    std::optional<uid_t> owner_of_session(const std::string& session) override {
        auto it = owners.find(session);
        return it == owners.end() ? std::nullopt : std::optional<uid_t>(it->second);
    }
    std::string console_session() override { return console; }

    std::string own;
    std::string console = "1";
    // Session 1, also the default console, belongs to root and session 7 to nobody, so a caller
    // running as nobody has one session to be refused and one to be granted.
    std::map<std::string, uid_t> owners{{"1", 0}, {"7", daemon_test::nobody_uid}};

  private:
    session_lookup* previous_;
};

// Built from a range rather than a C string, so zero bytes inside a packet are kept.
std::string bytes(std::initializer_list<unsigned char> b) {
    return std::string(b.begin(), b.end());
}

TEST(daemon_rpc, check_request_and_reply_bytes) {
    // The reply is the letter T for true, then an empty error text. A length of zero has no
    // significant bytes, so that text is the single byte 00.
    canned_ipc ipc(bytes({0x54, 0x00}));
    EXPECT_TRUE(daemon_client::ipc_client().check("ab"));
    // A string is its bytes followed by its length, and an integer is its significant bytes
    // followed by how many there are. So "ab" is 61 62 with length 02 01, and "check" is five
    // letters with 05 01.
    EXPECT_EQ(ipc.request_,
              bytes({0x61, 0x62, 0x02, 0x01, 0x63, 0x68, 0x65, 0x63, 0x6B, 0x05, 0x01}));

    // Feeding the captured request to the dispatcher ties both ends together: the service must
    // produce the very reply the client was given above.
    recording_service service;
    service.installed_id = "ab";
    std::string request = ipc.request_;
    EXPECT_EQ(daemon_impl::ipc_2_ifc(0, request, &service), bytes({0x54, 0x00}));
}

// A pid namespace of this process's own: as root directly, as anyone else
// inside a user namespace, where this user keeps its uid and may choose the
// namespace's next pid.
bool unshare_pid_namespace() {
    // unshare leaves the calling process in its old pid namespace; only children forked afterwards
    // enter the new one, the first of them as pid 1.
    if (::unshare(CLONE_NEWPID) == 0) return true;
    // Read before entering the user namespace, because until a map is written there the process
    // sees the overflow uid instead of its own.
    const uid_t uid = ::geteuid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) return false;
    // The fields are the first id inside, the first id outside and the range length. Uid 1000
    // gives "1000 1000 1", so the user keeps its number.
    const std::string map = std::to_string(uid) + " " + std::to_string(uid) + " 1";
    const int fd = ::open("/proc/self/uid_map", O_WRONLY);
    // The kernel accepts a single write to uid_map, so the whole line has to go in one call and a
    // short write counts as failure.
    const bool mapped = fd >= 0 && ::write(fd, map.data(), map.size()) == ssize_t(map.size());
    if (fd >= 0) ::close(fd);
    return mapped;
}

// Runs body in a process whose pid is `pid`, the second process of a pid
// namespace of its own, and answers what body returned; nullopt with the
// reason in `why` when no such process can be made here.
std::optional<std::string> run_as_pid(pid_t pid, const std::function<std::string()>& body,
                                      std::string& why) {
    // Created before the first fork so that the innermost process inherits the write end and can
    // send its text straight to the test, past the two processes between them.
    int out[2];
    if (::pipe(out) != 0) return std::nullopt;
    const pid_t outer = ::fork();
    if (outer == 0) {
        ::close(out[0]);
        // The children leave through _exit, which skips exit handlers and does not flush stdio
        // buffers copied from the test process. The codes tell the parent which step failed.
        if (!unshare_pid_namespace()) ::_exit(2);
        const pid_t init = ::fork(); // pid 1 of the new namespace
        if (init == 0) {
            // The kernel hands out the number after ns_last_pid. For pid 4660 this writes 4659,
            // and the next fork gets 4660. The file acts on the writer's own namespace, so the
            // write has to come from inside it and directly before that fork.
            const std::string last = std::to_string(pid - 1);
            const int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY);
            if (fd < 0 || ::write(fd, last.data(), last.size()) != ssize_t(last.size())) ::_exit(3);
            ::close(fd);
            const pid_t inner = ::fork();
            if (inner == 0) {
                // Confirms the number before body runs, since the expected bytes depend on it.
                if (::getpid() != pid) ::_exit(4);
                const std::string text = body();
                ::_exit(::write(out[1], text.data(), text.size()) == ssize_t(text.size()) ? 0 : 5);
            }
            // Pid 1 has to outlive the inner process, because the kernel kills the rest of a pid
            // namespace when its pid 1 exits. Its own exit status passes the inner result
            // outwards.
            int status = 0;
            ::waitpid(inner, &status, 0);
            ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 6);
        }
        // The same relay one level further out, so a code set in the innermost process reaches the
        // test unchanged.
        int status = 0;
        ::waitpid(init, &status, 0);
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 6);
    }
    ::close(out[1]);
    std::string text;
    char buffer[4096];
    // Read to the end before waiting for the child: a text larger than the pipe's capacity would
    // otherwise block the writer while the test waits for it. The end arrives once each process
    // holding the write end has closed it, which is why the parent closed its copy first.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(outer, &status, 0);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code == 0) return text;
    why = code == 2   ? "no pid namespace of its own here (neither root nor a user namespace)"
          : code == 3 ? "cannot choose the next pid (ns_last_pid)"
                      : "the process did not get pid " + std::to_string(pid);
    return std::nullopt;
}

// A client with pid 4660 (0x1234) starting "c" of "p" as "i" with b=2 and a=1.
TEST(daemon_rpc, start_request_layout) {
    // Pushed in the reverse of the reading order: the client takes the error text, then the path,
    // then the exit code.
    std::string reply;
    string_packet::push_int32(reply, 3);
    string_packet::push_cstr(reply, "/rec");
    string_packet::push_cstr(reply, "");
    std::string why;
    // The client runs in the forked process, and a failed expectation there would not reach this
    // test. The lambda therefore returns the result and the request as text, to be compared here.
    const auto request = run_as_pid(
        0x1234,
        [&] {
            canned_ipc ipc(reply);
            int32_t exit_code = 0;
            const std::string path = daemon_client::ipc_client().start(
                "i", "p", "c", {{"b", "2"}, {"a", "1"}}, exit_code, nullptr);
            return path + " " + std::to_string(exit_code) + "\n" + ipc.request_;
        },
        why);
    if (!request) GTEST_SKIP() << why;
    // Pid 0x1234 is 34 12, low byte first, then the count 02. Those three bytes are pushed as a
    // string, hence the length 03 01 after them. Option a comes before b although the call lists b
    // first, because the options are sent in key order.
    EXPECT_EQ(*request, "/rec 3\n" + bytes({
                                         0x34, 0x12, 0x02, 0x03, 0x01, // the pid's form as a string
                                         0x61, 0x01, 0x01, 0x31, 0x01, 0x01,       // a, 1
                                         0x62, 0x01, 0x01, 0x32, 0x01, 0x01,       // b, 2
                                         0x02, 0x01,                               // two options
                                         0x63, 0x01, 0x01, 0x70, 0x01, 0x01,       // c, p
                                         0x69, 0x01, 0x01,                         // i
                                         0x73, 0x74, 0x61, 0x72, 0x74, 0x05, 0x01, // start
                                     }));
}

// A hand-built request repeating a key: the pair pushed last wins. Connection
// 0 is this process asking, which for a user other than root starts into the
// console: here a session of that user's.
TEST(daemon_rpc, start_request_with_a_repeated_key) {
    fixed_sessions sessions;
    // The console belongs to root by default, so its owner is replaced by whoever runs the test;
    // under root this changes nothing.
    sessions.owners[sessions.console] = ::geteuid();
    const std::string request_bytes = bytes({
        0x34, 0x12, 0x02, 0x03, 0x01,             // pid 4660
        0x61, 0x01, 0x01, 0x31, 0x01, 0x01,       // a, 1
        0x62, 0x01, 0x01, 0x32, 0x01, 0x01,       // b, 2
        0x61, 0x01, 0x01, 0x39, 0x01, 0x01,       // a, 9
        0x03, 0x01,                               // three options
        0x63, 0x01, 0x01, 0x70, 0x01, 0x01,       // c, p
        0x69, 0x01, 0x01,                         // i
        0x73, 0x74, 0x61, 0x72, 0x74, 0x05, 0x01, // start
    });
    std::string request = request_bytes;
    recording_service service;
    // Read from the end, the pairs come out as a=9, b=2, a=1. For the last pushed to win, the
    // value met first has to be kept when its key turns up again.
    std::string answer = daemon_impl::ipc_2_ifc(0, request, &service);
    std::string error;
    string_packet::pop_string(answer, error);
    EXPECT_EQ(error, "");
    // Asserted rather than expected, because the lines below index the first start.
    ASSERT_EQ(service.starts().size(), 1u);
    EXPECT_EQ(service.starts()[0].options,
              (std::map<std::string, std::string>{{"a", "9"}, {"b", "2"}}));
    EXPECT_EQ(service.starts()[0].instance, "i");
    EXPECT_EQ(service.starts()[0].package, "p");
    EXPECT_EQ(service.starts()[0].command, "c");
}

TEST(daemon_rpc, safe_ids) {
    // Letters, digits, dash, dot and underscore pass. Refused are the empty id, both slashes, a
    // space, a plus, two dots in a row, a trailing dot and the Windows device name CON.
    const struct {
        const char* id;
        bool safe;
    } cases[] = {{"abc-1.x_Y", true}, {"", false},     {"a/b", false}, {"a\\b", false},
                 {"..", false},       {"a..b", false}, {"a b", false}, {"a+b", false},
                 {"name.", false},    {"CON", false}};
    for (const auto& c : cases)
        EXPECT_EQ(daemon_client::is_safe_id(c.id), c.safe) << c.id;

    // The same rule holds when an id is read from a packet, so the service does not depend on the
    // client having checked it.
    std::string packet;
    string_packet::push_cstr(packet, "a/b");
    EXPECT_EQ(failure_of([&] { daemon_client::pop_safe_id(packet); }), "unsafe id (line:57)");
}

TEST(daemon_rpc, client_refuses_unsafe_ids_before_sending) {
    canned_ipc ipc("");
    int32_t code = 0;
    auto& client = daemon_client::ipc_client();
    EXPECT_EQ(failure_of([&] { client.check("a/b"); }), "unsafe package id (line:219)");
    EXPECT_EQ(failure_of([&] { client.start("ok", "..", "c", {}, code, nullptr); }),
              "unsafe instance id (line:250)");
    EXPECT_EQ(failure_of([&] { client.delete_instance(""); }), "unsafe instance id (line:282)");
    // Still empty, so each refusal came before transact was called.
    EXPECT_EQ(ipc.request_, "");
}

TEST(daemon_rpc, dispatcher_failures) {
    recording_service service;
    // Strings are pushed in the listed order, so the last one is the command. In turn: an unknown
    // command, an id refused on reading, and a check whose package id is absent from the packet.
    const struct {
        std::vector<const char*> pushed;
        const char* error;
    } cases[] = {
        {{"x", "frobnicate"}, "unknown command (line:184)"},
        {{"../x", "check"}, "unsafe id (line:57)"},
        {{"check"}, "error parsing packet"},
    };
    for (const auto& c : cases) {
        std::string request;
        for (const char* s : c.pushed)
            string_packet::push_cstr(request, s);
        std::string reply = daemon_impl::ipc_2_ifc(0, request, &service);
        std::string error;
        string_packet::pop_string(reply, error);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(reply, "") << "a failure reply holds the error text alone";
    }
    // A request without any bytes gets an empty reply, not even an error text.
    std::string empty;
    EXPECT_EQ(daemon_impl::ipc_2_ifc(0, empty, &service), "");
}

TEST(daemon_rpc, version_check) {
    // With both flags on, protocol 3 has to be in the list; with the second off, "1,2" is enough;
    // with the first off, even an empty list passes. Version 2 is refused although its list
    // contains 3.
    const struct {
        int64_t version;
        const char* protocols;
        bool raise, three;
        bool compatible;
    } cases[] = {
        {1, "1,2,3", true, true, true}, {1, "1,2", true, true, false},
        {1, "1,2", true, false, true},  {1, "", true, true, false},
        {1, "", false, true, true},     {2, "1,2,3", true, true, false},
    };
    for (const auto& c : cases) {
        flag::testing::scoped_flag raise("2021-07-21 LIB-1191 raise daemon version on unix",
                                         c.raise);
        flag::testing::scoped_flag three("2023-09-19 LIB-1386 raise daemon version 3", c.three);
        // The client reads these backwards: error text, version, info, runtime, protocols. The two
        // fields pushed first are therefore the ones a shorter reply can lack.
        std::string reply;
        string_packet::push_cstr(reply, c.protocols);
        string_packet::push_cstr(reply, "/run/x");
        string_packet::push_cstr(reply, "info");
        string_packet::push_int64(reply, c.version);
        string_packet::push_cstr(reply, "");
        canned_ipc ipc(reply);
        std::string runtime;
        const std::string reason =
            daemon_client::check_version(daemon_client::ipc_client(), &runtime);
        EXPECT_EQ(reason.empty(), c.compatible) << c.version << " " << c.protocols;
        if (!c.compatible) {
            // For version 1 with protocols "1,2" this is "wrong version: 1 info: info proto: 1,2".
            EXPECT_EQ(reason, "wrong version: " + std::to_string(c.version) +
                                  " info: info proto: " + c.protocols);
        }
        // Expected in every case, so the runtime is filled in even when the version is refused.
        EXPECT_EQ(runtime, "/run/x");
    }
}

TEST(daemon_rpc, old_service_without_runtime) {
    std::string reply;
    string_packet::push_cstr(reply, "info");
    string_packet::push_int64(reply, 1);
    string_packet::push_cstr(reply, "");
    canned_ipc ipc(reply);
    int64_t version = 0;
    std::string info, runtime;
    // Asking for the runtime makes the client read past the info, where this reply has nothing
    // left. Passing nullptr, as below, ends the reading at the info and succeeds.
    EXPECT_EQ(failure_of([&] { daemon_client::ipc_client().version(version, info, &runtime); }),
              "error parsing packet");
    EXPECT_EQ(daemon_client::ipc_client().version(version, info, nullptr), "");
    EXPECT_EQ(info, "info");
}

// The five requests over a real socket, asked by root.
TEST(daemon_rpc, service_answers_all_requests) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the client talks only to a root listener";
    recording_service service;
    const std::string name = daemon_test::unique_name("rpc");
    // Declared after the service it uses and before the client, so destruction first restores the
    // transport, then ends the server, then the service.
    daemon_test::test_service server(name, service);
    client_on client(name);
    auto& rpc = daemon_client::ipc_client();

    EXPECT_TRUE(rpc.check("ab12"));
    EXPECT_FALSE(rpc.check("cd34"));
    bool changed = false;
    EXPECT_EQ(rpc.install("/x/vask_daemon.json", changed), "ab12");
    EXPECT_TRUE(changed);
    // Starts at zero, so the -7 expected below can only come from the reply, and it shows that a
    // negative number survives the packet.
    int32_t exit_code = 0;
    EXPECT_EQ(rpc.start("inst", "ab12", "run", {{"session", "5"}}, exit_code, nullptr),
              "/records/inst");
    EXPECT_EQ(exit_code, -7);
    rpc.delete_instance("inst");
    std::string runtime;
    EXPECT_EQ(daemon_client::check_version(rpc, &runtime), "");
    EXPECT_EQ(runtime, "/run/test");

    const auto starts = service.starts();
    ASSERT_EQ(starts.size(), 1u);
    const auto& call = starts[0];
    EXPECT_TRUE(call.caller.is_admin);
    EXPECT_EQ(call.caller.uid, 0u);
    // Client and test share one process, so the pid the service sees is this one.
    EXPECT_EQ(call.caller.pid, ::getpid());
    EXPECT_EQ(call.options.at("session"), "5") << "root starts into any session";
    EXPECT_EQ(service.deletes(), std::vector<std::string>{"inst"});
    EXPECT_EQ(service.production_only(), std::vector<bool>{false});
}

TEST(daemon_rpc, no_service_is_a_connect_failure) {
    // Nothing listens under this fresh name, so the failure comes from connecting and not from a
    // reply.
    client_on client(daemon_test::unique_name("absent"));
    int64_t version = 0;
    std::string info;
    EXPECT_EQ(failure_of([&] { daemon_client::ipc_client().version(version, info, nullptr); }),
              "cannot connect to ipc (line:99)");
}

// A caller that is not root: what it may ask, and who the service sees.
TEST(daemon_rpc, unprivileged_caller) {
    if (!daemon_test::have_nobody()) GTEST_SKIP() << "needs root and the user nobody";
    recording_service service;
    daemon_test::owners_table owners;
    owners.creators = {{"mine", daemon_test::nobody_uid}, {"roots", 0}};
    fixed_sessions sessions;
    // Given to every caller whatever its pid, so the probe counts as logged in to nobody's session
    // 7.
    sessions.own = "7";
    const std::string name = daemon_test::unique_name("nobody");
    daemon_test::test_service server(name, service, &owners);
    const std::string client = "client " + name + " ";

    // Deleting depends on who created the instance, starting on who owns the target session. The
    // placeholder resolves to the caller's own session, so it ends up the same as asking for 7.
    const struct {
        const char* args;
        const char* output;
    } cases[] = {
        {"install /tmp/p.json", "ok ab12"}, // a desktop user of its own session
        {"delete roots", "error Command is not allowed."},
        {"delete mine", "ok deleted"},
        {"start console", "error Command is not allowed."}, // the console is root's here
        {"start 1", "error Command is not allowed."},
        {"start %DAEMON_PIPE_SESSION%", "ok /records/inst"},
        {"start 7", "ok /records/inst"},
        {"check ab12", "ok true"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(daemon_test::probe_as_nobody(client + c.args), c.output) << c.args;

    // The recorded calls match the "ok" rows alone, so a refused request never reaches the
    // service.
    EXPECT_EQ(service.installs(), std::vector<std::string>{"/tmp/p.json"});
    EXPECT_EQ(service.production_only(), std::vector<bool>{true}) << "never the development key";
    EXPECT_EQ(service.deletes(), std::vector<std::string>{"mine"});
    ASSERT_EQ(service.starts().size(), 2u);
    for (const auto& call : service.starts()) {
        EXPECT_FALSE(call.caller.is_admin);
        EXPECT_EQ(call.caller.uid, daemon_test::nobody_uid);
        // The probe is a separate process, so the service must report the probe's pid and not that
        // of the test hosting the server.
        EXPECT_NE(call.caller.pid, ::getpid());
        EXPECT_EQ(call.caller.session, "7");
        EXPECT_EQ(call.caller.start_session, "7") << "the checked session is the one started";
        EXPECT_EQ(call.options.count("session"), 0u) << "and no client option";
    }
}

// The caller's XDG_SESSION_ID counts only for a session of its own user.
TEST(daemon_rpc, claimed_session_must_be_the_callers) {
    if (!daemon_test::have_nobody()) GTEST_SKIP() << "needs root and the user nobody";
    recording_service service;
    fixed_sessions sessions; // the probe has no session of its own
    const std::string name = daemon_test::unique_name("claim");
    daemon_test::test_service server(name, service);
    const std::string start = "client " + name + " start %DAEMON_PIPE_SESSION%";
    // Session 1 exists but is root's, so claiming it through the environment gives nobody no right
    // to start there.
    EXPECT_EQ(daemon_test::probe_as_nobody(start, "XDG_SESSION_ID=1"),
              "error Command is not allowed.");
    EXPECT_EQ(daemon_test::probe_as_nobody("client " + name + " install /tmp/p.json"),
              "error Command is not allowed.")
        << "no install for a caller without a session of its own";
    EXPECT_TRUE(service.installs().empty());
    // Session 7 is owned by nobody, so the same claim is accepted and becomes the caller's
    // session, although session_of_pid still reports none.
    EXPECT_EQ(daemon_test::probe_as_nobody(start, "XDG_SESSION_ID=7"), "ok /records/inst");
    ASSERT_EQ(service.starts().size(), 1u);
    EXPECT_EQ(service.starts()[0].caller.session, "7");
}

TEST(daemon_rpc, client_refuses_a_server_that_is_not_root) {
    if (!daemon_test::have_nobody()) GTEST_SKIP() << "needs root and the user nobody";
    const std::string name = daemon_test::unique_name("fake");
    // exec replaces the shell that popen starts, so no extra shell stays between the test and the
    // server.
    std::FILE* server = ::popen(("exec setpriv --reuid=nobody --regid=nogroup --clear-groups " +
                                 daemon_test::probe_path() + " serve " + name)
                                    .c_str(),
                                "r");
    ASSERT_NE(server, nullptr);
    int pid = 0;
    // Blocks until the server announces itself, and takes its pid from that line for the handle
    // below.
    ASSERT_EQ(std::fscanf(server, "ready %d", &pid), 1);
    // Reached through a pidfd, and only while it is still this server.
    const daemon_test::printed_process served(std::to_string(pid), "serve " + name);
    ASSERT_TRUE(served.running());

    client_on client(name);
    int64_t version = 0;
    std::string info;
    // The text is the same as for an absent server, so this alone does not prove a refusal; the
    // request below shows that the server was there and answering.
    EXPECT_EQ(failure_of([&] { daemon_client::ipc_client().version(version, info, nullptr); }),
              "cannot connect to ipc (line:99)");
    // The same server answers a client that asks for the server's own user.
    std::string reply;
    std::string request;
    // A version request carries no arguments, so the command is the entire packet.
    string_packet::push_cstr(request, "version");
    EXPECT_TRUE(sendCommandEx(name, request, 0, &reply, daemon_test::nobody_uid));
    // Has to come before pclose, which waits for the process to end and would hang on a server
    // still listening.
    served.kill(SIGTERM);
    ::pclose(server);
    // The server ended by the signal leaves its socket.
    ::unlink((tarq::ipc::socket_folder(daemon_test::nobody_uid) + name + ".ipc").c_str());
}

} // namespace
