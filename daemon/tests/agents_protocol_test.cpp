// The service-agent messages byte for byte, and the agent registry's choice
// of the console agent in both of its forms.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "daemon/agents/agent_registry.h"
#include "daemon/agents/proxy_agent.h"
#include "daemon/agents/proxy_messages.h"
#include "daemon/agents/proxy_service.h"
#include "foundation/io/netbuf.h"
#include "foundation/io/packet.h"
#include "foundation/testing/eventually.h"

namespace {

using namespace daemon_impl;

// A string as the packet codec writes it: its bytes, then its length as an
// integer (magnitude bytes, then their count).
std::string str(const std::string& s) {
    std::string out = s;
    // One magnitude byte is enough for lengths 1 to 255, so this helper must not be given longer
    // strings. "c2" becomes the two characters, then 02 (the length), then 01 (one magnitude
    // byte).
    if (!s.empty()) out += static_cast<char>(s.size());
    // A zero length has no magnitude bytes, so the empty string is a single zero byte.
    out += static_cast<char>(s.empty() ? 0 : 1);
    return out;
}

TEST(agent_protocol, messages_byte_for_byte) {
    // Two arguments and two options, so that the order of elements shows in the bytes as well as
    // their number.
    run_request run{"/p/b", {"x", "y"}, {{"a", "1"}, {"session", "7"}}};
    netbuf started;
    netbuf_packet::push_ulong(started, 5);
    netbuf_packet::push_cstr(started, "started");
    struct case_t {
        const char* name;
        netbuf message;
        std::string bytes;
    };
    // A packet is read from its end, so the bytes stand in the reverse of reading order. In "run"
    // the id is last and read first, then the word, the binary, the argument count 02 01, the
    // arguments stored as y, x, and last the option count and the option pairs. The exact bytes
    // are compared because both ends of the connection have to agree on them.
    const case_t cases[] = {
        {"hello", hello_message("c2"),
         str("c2") + std::string("\xAC\xAB\x34\x12\x04", 5) + str("hello")},
        {"console", console_message(true), "T" + str("console")},
        {"console off", console_message(false), "F" + str("console")},
        {"exit", exit_message(), str("exit")},
        {"cb", cb_message(started, "1_1"), "\x05\x01" + str("started") + str("1_1") + str("cb")},
        {"run", run_message("7_1", run),
         str("a") + str("1") + str("session") + str("7") + "\x02\x01" + str("y") + str("x") +
             "\x02\x01" + str("/p/b") + str("run") + str("7_1")},
        {"terminate", terminate_message("7_1"), str("terminate") + str("7_1")},
        {"stop_agent", stop_agent_message(), str("stop_agent") + std::string(1, '\0')},
    };
    for (const case_t& c : cases)
        EXPECT_EQ(c.message.to_string(), c.bytes) << c.name;
}

TEST(agent_protocol, run_pops_from_the_end_in_reverse_order) {
    netbuf p = run_message("9_3", {"/p/b", {"x", "y"}, {{"a", "1"}, {"session", "7"}}});
    std::string id, word;
    // The id and the word come off first and leave the packet at the binary, which is where
    // pop_run_request starts.
    netbuf_packet::pop_string(p, id);
    netbuf_packet::pop_string(p, word);
    EXPECT_EQ(id, "9_3");
    EXPECT_EQ(word, "run");
    const run_request r = pop_run_request(p);
    EXPECT_EQ(r.binary, "/p/b");
    // Stored as y, x and popped from the end, the arguments come back as x, y.
    EXPECT_EQ(r.args, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(r.options, (std::map<std::string, std::string>{{"a", "1"}, {"session", "7"}}));
    // Nothing may remain: a leftover would mean that writer and reader disagree about the layout.
    EXPECT_TRUE(p.empty());

    // A count beyond the values fails at the first missing one.
    netbuf short_one;
    // The count is pushed before the binary because the binary is popped first. No argument
    // follows, so the first pop after the count has to fail. Only tarq::exception passes, so an
    // attempt to reserve room for the whole count that ended in std::bad_alloc would fail the
    // test.
    netbuf_packet::push_uint32(short_one, 0xFFFFFFFF);
    netbuf_packet::push_string(short_one, "/p/b");
    EXPECT_THROW(pop_run_request(short_one), tarq::exception);
}

TEST(agent_protocol, command_ids_share_the_first_second_and_count_up) {
    // Declarators are initialised from left to right, so a is the earlier id. Both stay named
    // variables because the smatch objects keep iterators into them.
    const std::string a = make_command_id(), b = make_command_id();
    const std::regex form("([0-9]+)_([0-9]+)");
    std::smatch ma, mb;
    ASSERT_TRUE(std::regex_match(a, ma, form)) << a;
    ASSERT_TRUE(std::regex_match(b, mb, form)) << b;
    EXPECT_EQ(ma[1], mb[1]);
    // Exactly one more, which holds only while nothing else in the process makes an id between the
    // two calls.
    EXPECT_EQ(std::stoul(mb[2]), std::stoul(ma[2]) + 1);
}

class counting_ctrl final : public os_proc_ctrl {
  public:
    void terminate() override { ++terminations; }
    std::atomic<int> terminations{0};
};

// Keeps the serialised bytes of each packet, so a test can compare both the content and the number
// of messages sent.
class recording_link final : public agent_link {
  public:
    void send(const netbuf& packet) override { sent.push_back(packet.to_string()); }
    std::vector<std::string> sent;
};

// A "terminate" that comes while the runner is still starting the command is
// applied to the command's control once it exists; "stop_agent" ends every
// command and the conversation.
TEST(agent_side, terminate_during_start_and_stop_agent) {
    // Declared before it is assigned because the runner below captures it by reference and calls
    // back into it.
    tarq::refc_obj<proxy_agent_impl> agent;
    std::vector<tarq::refc_obj<counting_ctrl>> controls;
    tarq::refc_obj<os_proc_cb> first_cb;
    agent = tarq::make_refc<proxy_agent_impl>([&](const tarq::refc_obj<os_proc_cb>& cb,
                                                  const std::string& binary,
                                                  const std::vector<std::string>&) {
        if (binary == "/slow") {
            netbuf terminate = terminate_message("1_1");
            // This re-enters received() on the same thread while the outer call is still handling
            // "run". A non-recursive lock held across the runner call would deadlock here.
            agent->received(terminate);
            first_cb = cb;
        }
        // The control is made after the "terminate" was delivered, so a termination counted on it
        // can only come from the agent applying the remembered request later.
        controls.push_back(tarq::make_refc<counting_ctrl>());
        return tarq::refc_obj<os_proc_ctrl>(controls.back());
    });
    recording_link link;
    agent->attach(&link);
    netbuf run1 = run_message("1_1", {"/slow", {}, {}});
    agent->received(run1);
    ASSERT_EQ(controls.size(), 1u);
    // Exactly one: the early request is neither lost nor applied twice.
    EXPECT_EQ(controls[0]->terminations, 1);

    // A second command that nobody terminates, so controls[1] stays at zero until "stop_agent"
    // arrives.
    netbuf run2 = run_message("1_2", {"/fast", {}, {}});
    agent->received(run2);
    // The callback still reports after its command was terminated, and the report goes out wrapped
    // with the command's id, 1_1.
    first_cb->started(42);
    netbuf started;
    netbuf_packet::push_ulong(started, 42);
    netbuf_packet::push_cstr(started, "started");
    // Comparing the whole list also shows that "run" and "terminate" cause no reply of their own.
    EXPECT_EQ(link.sent, (std::vector<std::string>{cb_message(started, "1_1").to_string()}));

    netbuf stop = stop_agent_message();
    // The exception is how the end of the conversation reaches the caller, and the running
    // commands have been terminated by the time it is thrown.
    EXPECT_THROW(agent->received(stop), tarq::exception);
    EXPECT_EQ(controls[1]->terminations, 1);
    EXPECT_EQ(controls[0]->terminations, 1) << "the first one was gone from the table";
    agent->detach();
    first_cb->stopped(0); // no link: dropped
    EXPECT_EQ(link.sent.size(), 1u);
    EXPECT_THROW(first_cb->cout("late"), tarq::exception) << "after the final report";
}

// A connection reduced to its session, which is what the registry tests look at. run_control gives
// an empty reference and send reports success without sending.
class fake_connection final : public proxy_service {
  public:
    explicit fake_connection(std::string s) : session_(std::move(s)) {}
    tarq::refc_obj<os_proc_ctrl> run_control(const tarq::refc_obj<os_proc_cb>&,
                                             const std::map<std::string, std::string>&,
                                             const std::string&,
                                             const std::vector<std::string>&) override {
        return {};
    }
    bool send(const netbuf&) override { return true; }
    const std::string& session() const override { return session_; }

  private:
    std::string session_;
};

// Stands in for the registry's listener. The mutex is needed because the timed registry does its
// checks on another thread than the test's.
class fake_listener final : public proxy_state {
  public:
    void agent_changed(const std::string& session, bool present) override {
        std::lock_guard<std::mutex> g(mutex);
        // Presence becomes a sign before the session, so register then unregister of s1 reads
        // "+s1", "-s1".
        changes.push_back((present ? "+" : "-") + session);
    }
    std::string active_session() override {
        std::lock_guard<std::mutex> g(mutex);
        return active;
    }
    std::mutex mutex;
    std::string active;
    std::vector<std::string> changes;
};

// Collects what the registry announces. The sink captures this object's address, so the object has
// to be declared before the registry and outlive it.
struct announcements {
    std::mutex mutex;
    std::vector<std::string> seen;
    console_announce sink() {
        return [this](const std::string& s) {
            std::lock_guard<std::mutex> g(mutex);
            seen.push_back(s);
        };
    }
    // Returns a copy made under the lock, so the caller can compare it while announcements may
    // still arrive.
    std::vector<std::string> copy() {
        std::lock_guard<std::mutex> g(mutex);
        return seen;
    }
};

std::unique_ptr<agent_registry> make_registry(bool timed, announcements& a) {
    return timed ? make_timed_registry(a.sink(), 0) : make_simple_registry(a.sink());
}

// Steps: "+s" registers an agent of s, "-s" unregisters it, "cs" has it
// claim the console, "!s" has an agent of s that never registered claim it.
struct console_case {
    const char* name;
    bool timed;
    std::vector<std::string> steps;
    const char* active; // logind's active session
    const char* want;   // the console agent's session, "" for none
};

TEST(agent_registry, console_choice) {
    // A non-empty logind session decides alone, even when it has no agent and the answer is then
    // none. Otherwise a registered claimer wins, and only the timed form falls back to the latest
    // agent. In "first claimer in order" s2 both registers and claims first, yet s1 wins, so the
    // order is that of the session names and not of time.
    const console_case cases[] = {
        {"simple, no claim", false, {"+s1", "+s2"}, "", ""},
        {"simple, first claimer in order", false, {"+s2", "+s1", "cs2", "cs1"}, "", "s1"},
        {"simple, logind over a claim", false, {"+s1", "+s2", "cs2"}, "s1", "s1"},
        {"simple, logind's session has no agent", false, {"+s1", "cs1"}, "s9", ""},
        {"simple, claim before hello ignored", false, {"!s3", "+s1"}, "", ""},
        {"simple, claimer gone", false, {"+s1", "+s2", "cs2", "-s2"}, "", ""},
        {"timed, latest agent", true, {"+s1", "+s2"}, "", "s2"},
        {"timed, claimer over latest", true, {"+s1", "+s2", "cs1"}, "", "s1"},
        {"timed, logind over a claim", true, {"+s1", "+s2", "cs2"}, "s1", "s1"},
        {"timed, logind's session has no agent", true, {"+s1", "cs1"}, "s9", ""},
        {"timed, claim before hello ignored", true, {"+s1", "!s3"}, "", "s1"},
        {"timed, none", true, {"+s1", "-s1"}, "", ""},
    };
    for (const console_case& c : cases) {
        announcements a;
        fake_listener listener;
        // Set before the registry gets the listener, so no other thread can be reading it yet.
        listener.active = c.active;
        auto registry = make_registry(c.timed, a);
        registry->set_listener(&listener);
        std::map<std::string, tarq::refc_obj<proxy_service>> agents;
        for (const std::string& step : c.steps) {
            const std::string s = step.substr(1);
            // One object per session for the whole case, so "-s1" and "cs1" act on the very agent
            // that "+s1" registered.
            auto& agent = agents[s];
            if (!agent) agent = tarq::make_refc<fake_connection>(s);
            if (step[0] == '+') registry->register_agent(agent);
            if (step[0] == '-') registry->unregister_agent(agent);
            // Both letters make the same call; "!" only marks that no "+" came before it.
            if (step[0] == 'c' || step[0] == '!') registry->agent_console(agent, true);
        }
        // The empty name and "console" both ask for the console agent and must give the same
        // answer.
        for (const char* ask : {"", "console"}) {
            auto found = registry->find_agent(ask);
            EXPECT_EQ(found ? found->session() : "", c.want) << c.name << " ask '" << ask << "'";
        }
        auto direct = registry->find_agent("s1");
        // Lookup by session name ignores the console choice. The condition suffices because the
        // table removes s1 only as a last step and never uses it unregistered.
        EXPECT_EQ(bool(direct), agents.count("s1") && c.steps.back() != "-s1") << c.name;
    }
}

TEST(agent_registry, displaced_agent_leaves_its_successor_registered) {
    for (bool timed : {false, true}) {
        announcements a;
        fake_listener listener;
        auto registry = make_registry(timed, a);
        registry->set_listener(&listener);
        auto first = tarq::make_refc<fake_connection>("s1");
        auto second = tarq::make_refc<fake_connection>("s1");
        EXPECT_FALSE(registry->register_agent(first));
        // Registering hands back the agent it displaced. Pointers are compared because both agents
        // have the session s1.
        EXPECT_EQ(registry->register_agent(second).raw(), first.raw()) << timed;
        // A late unregister from the displaced agent has to be matched by object; matched by
        // session it would remove the second one.
        registry->unregister_agent(first);
        EXPECT_EQ(registry->find_agent("s1").raw(), second.raw()) << timed;
        registry->unregister_agent(second);
        EXPECT_FALSE(registry->find_agent("s1"));
        std::lock_guard<std::mutex> g(listener.mutex);
        // The session never lost its agent during the replacement, so the listener hears one
        // arrival and one departure.
        EXPECT_EQ(listener.changes, (std::vector<std::string>{"+s1", "-s1"})) << timed;
    }
}

// The console monitor hears a claimed console only where logind agrees, and
// (timed form) once per change.
TEST(agent_registry, console_announcements) {
    constexpr int64_t settle_ms = 300;
    struct case_t {
        bool timed;
        const char* active;
        std::vector<std::string> want;
    };
    // The simple form announces on each claim, hence s2 twice, and stays silent when logind names
    // s1, which claims nothing. The timed form announces the settled choice, so s1 is heard there
    // without any claim.
    const case_t cases[] = {
        {false, "", {"s2", "s2"}},
        {false, "s1", {}},
        {true, "", {"s2"}},
        {true, "s1", {"s1"}},
    };
    for (const case_t& c : cases) {
        announcements a;
        fake_listener listener;
        listener.active = c.active;
        // Timed: a check waits for the registry to settle, as the service's
        // does; with no delay one could run between the two registrations.
        auto registry =
            c.timed ? make_timed_registry(a.sink(), settle_ms) : make_registry(false, a);
        registry->set_listener(&listener);
        auto s1 = tarq::make_refc<fake_connection>("s1");
        auto s2 = tarq::make_refc<fake_connection>("s2");
        registry->register_agent(s1);
        registry->register_agent(s2);
        registry->agent_console(s2, true);
        // The repeated claim changes nothing, which separates one announcement per claim from one
        // per change.
        registry->agent_console(s2, true);
        if (c.timed) {
            // Checks run one at a time on their own queue: wait for the count, then for more.
            EXPECT_TRUE(tarq_test::eventually([&] { return a.copy().size() >= c.want.size(); }));
            // The wait above ends as soon as enough announcements are in; this pause gives a
            // surplus one time to show up and fail the exact comparison. The simple form gets no
            // wait, so its announcements must be made before agent_console returns.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        EXPECT_EQ(a.copy(), c.want) << c.timed << " active '" << c.active << "'";
    }
}

} // namespace
