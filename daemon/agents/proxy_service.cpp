/*
 * Serves the root service's end of agent connections. An accepted socket takes a slot under the
 * per-user and total limits, becomes a reference-counted connection and goes to the scheduler
 * pool, where one task reads its frames until they stop. A "hello" registers the connection with
 * the agent registry; commands then start through run_control, and a "cb" frame is routed by
 * command id to the callback stored for it. One mutex guards the callback table, the leader pids
 * and the socket, while callbacks are called outside it. When reading stops, the connection is
 * unregistered and closed before the remaining callbacks hear an error.
 */
#include "daemon/agents/proxy_service.h"

#include <unistd.h>

#include <mutex>

#include "daemon/agents/agent_channel.h"
#include "daemon/agents/agent_registry.h"
#include "daemon/agents/proxy_messages.h"
#include "daemon/proc/process_group.h"
#include "foundation/base/clock.h"
#include "foundation/base/exception.h"
#include "foundation/base/mutex.h"
#include "foundation/io/netbuf.h"
#include "foundation/io/packet.h"
#include "foundation/log/log.h"
#include "foundation/task/scheduler_pool.h"
#include "foundation/task/task.h"

namespace daemon_impl {

namespace {

using namespace netbuf_packet;

const tarq::log_ctx proxy_log("proxy");
const tarq::log_ctx agent_log("agent");
constexpr const char* agent_gone = "agent gone";

// Each conversation holds a thread and a descriptor of the service: a local
// user must not take them all with connections that never say "hello". A
// session has one agent, so a few per user leave room for a displaced one.
constexpr std::size_t max_connections_per_uid = 4;
// Sixteen users who each hold their 4 connections reach this total, and the next connection is
// refused whoever it belongs to.
constexpr std::size_t max_connections = 64;
constexpr int64_t hello_deadline_ms = 5000;

// Connections whose conversation has not ended, per peer uid and in total.
class connection_slots {
  public:
    // Both limits are tested before either count moves, so a refusal changes neither. With 3
    // connections held, a user's next one passes (3 < 4) and makes it 4; the one after that is
    // refused.
    bool take(uid_t uid) {
        std::lock_guard<std::mutex> g(mutex_);
        std::size_t& mine = per_uid_[uid];
        if (total_ >= max_connections || mine >= max_connections_per_uid) return false;
        ++mine;
        ++total_;
        return true;
    }
    // Call it once for each take that returned true: the counts are unsigned, so one call too many
    // would wrap them round to a huge number and refuse connections from then on.
    void give_back(uid_t uid) {
        std::lock_guard<std::mutex> g(mutex_);
        if (--per_uid_[uid] == 0) per_uid_.erase(uid);
        --total_;
    }

  private:
    std::mutex mutex_;
    std::map<uid_t, std::size_t> per_uid_;
    std::size_t total_ = 0;
};

connection_slots& slots() {
    // Allocated once and not destroyed, so a conversation that ends on a pool thread while the
    // process exits still finds its counters.
    static connection_slots* const s = new connection_slots;
    return *s;
}

using cb_ref = tarq::refc_obj<os_proc_cb>;

// The service's handle on one command that runs through an agent.
class proc_ctrl final : public os_proc_ctrl {
  public:
    proc_ctrl(std::string id, tarq::refc_obj<proxy_service> c)
        : id_(std::move(id)), connection_(std::move(c)) {}

    // Only the first one reaches the agent.
    void terminate() override {
        tarq::refc_obj<proxy_service> c;
        {
            std::lock_guard<std::mutex> g(mutex_);
            // The reference is moved out under the lock and used after it: a second call finds
            // null and sends nothing, and the socket write does not hold this mutex. Giving the
            // reference up also means that the control no longer keeps the connection alive.
            c = std::move(connection_);
            connection_.reset();
        }
        if (c) c->send(terminate_message(id_));
    }

  private:
    const std::string id_;
    std::mutex mutex_;
    tarq::refc_obj<proxy_service> connection_;
};

class connection final : public proxy_service {
  public:
    connection(int socket, std::string session, uid_t uid)
        : session_(std::move(session)), uid_(uid), socket_(socket) {}
    // Closes the socket of a connection whose conversation did not get to end; after end() it
    // finds -1 and does nothing.
    ~connection() override { close_socket(); }

    const std::string& session() const override { return session_; }

    bool send(const netbuf& packet) override {
        // Held for the whole frame, so that frames of several threads do not mix on the socket and
        // close_socket cannot close the descriptor in the middle of a write.
        tarq::lock_guard g(mutex_);
        return socket_ >= 0 && write_frame(socket_, packet);
    }

    tarq::refc_obj<os_proc_ctrl> run_control(const cb_ref& callback,
                                             const std::map<std::string, std::string>& options,
                                             const std::string& binary,
                                             const std::vector<std::string>& args) override {
        const std::string id = make_command_id();
        // Made before the callback is stored, so a failed allocation leaves no entry behind. The
        // control holds a counted reference to this connection.
        tarq::refc_obj<os_proc_ctrl> control = tarq::make_refc<proc_ctrl>(id, this);
        {
            // Stored before the message goes out: the agent's first report may reach the
            // conversation's thread before send returns, and relay drops reports whose id it does
            // not know.
            tarq::lock_guard g(mutex_);
            callbacks_[id] = callback;
        }
        if (send(run_message(id, {binary, args, options}))) return control;
        // A connection that ends at the same moment may have taken the callback already and told
        // it the same error. Only the side that removes the entry reports, so the callback does
        // not hear it twice.
        if (take_callback(id)) callback->error(agent_gone);
        return {};
    }

    void converse() {
        const tarq::log_ctx ctx(" client", &session_);
        bool hello_seen = false;
        // One fixed point in time, not a fresh limit for each frame: a peer that sends other words
        // for 4 s has 1 s left for its "hello".
        const int64_t hello_deadline = tarq::relative_time() + hello_deadline_ms;
        try {
            // The loop reads socket_ without the lock. That holds because only end(), on this same
            // thread, and the destructor close it.
            netbuf packet;
            // Once registered, an agent is silent for as long as nothing runs.
            while (hello_seen ? read_frame(socket_, packet)
                              : read_frame(socket_, packet, hello_deadline)) {
                std::string word;
                pop_string(packet, word);
                TARQ_LOG(ctx, "got: %1%", word);
                if (word == proxy_word::hello) {
                    // A repeated "hello" is passed over, so a connection registers once and cannot
                    // displace another agent a second time.
                    if (hello_seen) continue;
                    if (!accept_hello(ctx, packet)) break;
                    hello_seen = true;
                } else if (word == proxy_word::console) {
                    bool enabled = false;
                    pop_bool(packet, enabled);
                    // The registry ignores a connection that did not register.
                    agent_registry::current().agent_console(this, enabled);
                } else if (word == proxy_word::cb) {
                    // Reports are accepted only from a registered agent; the exception leaves the
                    // loop and ends the conversation below.
                    if (!hello_seen) throw tarq::exception("run");
                    relay(packet);
                } else {
                    // An unknown word does not end the conversation. The agent's "exit" arrives
                    // here too; the loop stops when the socket yields no more frames.
                    TARQ_LOG(ctx, "unknown command: %1%", word);
                }
            }
        } catch (const tarq::exception& e) {
            // Nothing thrown in the loop may get past these handlers, because end() has to run
            // after it: it gives back the slot and tells the waiting callbacks.
            TARQ_LOG(ctx, "failed to handle socket: %1%", e.message());
        } catch (...) {
            TARQ_LOG(ctx, "unknown error");
        }
        end(ctx);
    }

  private:
    // The version is popped first and compared before anything else is read, as the rest of the
    // packet may differ between versions. False makes converse break off before the connection is
    // registered.
    bool accept_hello(const tarq::log_ctx& ctx, netbuf& packet) {
        int32_t version = 0;
        pop_int32(packet, version);
        if (version != proxy_version) {
            TARQ_LOG(ctx, "invalid version: %1%", version);
            return false;
        }
        // The session id is optional, but one that is sent must equal the session this connection
        // was created with; the peer cannot choose another.
        if (!packet.empty()) {
            std::string claimed;
            pop_string(packet, claimed);
            if (claimed != session_) {
                TARQ_LOG(ctx, "session mismatch");
                return false;
            }
        }
        // The agent registered before is asked to stop. Its connection keeps its slot until its
        // own conversation ends.
        if (auto displaced = agent_registry::current().register_agent(this))
            displaced->send(stop_agent_message());
        return true;
    }

    // Pops in the order id, status word, values, the reverse of how cb_message and its caller
    // pushed them. The callback is copied out under the lock and called without it, so a slow
    // callback does not hold up send or run_control on other threads.
    void relay(netbuf& packet) {
        std::string id;
        pop_string(packet, id);
        cb_ref callback;
        if (!id.empty()) {
            tarq::lock_guard g(mutex_);
            if (auto it = callbacks_.find(id); it != callbacks_.end()) callback = it->second;
        }
        if (!callback) {
            TARQ_LOG(proxy_log, "unknown cb: %1%", id);
            return;
        }
        std::string word;
        pop_string(packet, word);
        // Set by "error" and "stopped", after which the command's entry goes; a later report with
        // the same id is logged as unknown.
        bool final_status = false;
        if (word == proxy_status::cout) {
            std::string text;
            pop_string(packet, text);
            callback->cout(text);
        } else if (word == proxy_status::error) {
            std::string text;
            pop_string(packet, text);
            callback->error(text.c_str());
            final_status = true;
        } else if (word == proxy_status::starting) {
            callback->starting();
        } else if (word == proxy_status::session) {
            std::string reported;
            pop_string(packet, reported);
            // The agent's own word is only compared and logged. What the callback gets on
            // "started" is session_, the value this connection was created with.
            if (reported != session_)
                TARQ_LOG(proxy_log, "invalid session received: %1% expecting: %2%", reported,
                         session_);
        } else if (word == proxy_status::started) {
            uint64_t pid = 0;
            pop_ulong(packet, pid);
            {
                // Kept before the callback hears of the start, so that end() knows the leader even
                // if the callback throws and thereby ends the conversation.
                tarq::lock_guard g(mutex_);
                leaders_[id] = static_cast<pid_t>(pid);
            }
            callback->session(session_);
            callback->started(static_cast<int64_t>(pid));
        } else if (word == proxy_status::stopped) {
            int32_t status = 0;
            pop_int32(packet, status);
            callback->stopped(status);
            final_status = true;
        } else {
            TARQ_LOG(proxy_log, "unknown command: %1%", word);
        }
        if (!final_status) return;
        TARQ_LOG(proxy_log, "removing cb: %1%", id);
        take_callback(id);
    }

    // True for the one caller that really removed the entry, which run_control uses to decide who
    // reports the error.
    bool take_callback(const std::string& id) {
        tarq::lock_guard g(mutex_);
        // The leader is forgotten with its command: once that has ended, the system may give its
        // pid to another process, and end() must not act on that one.
        leaders_.erase(id);
        return callbacks_.erase(id) != 0;
    }

    void close_socket() {
        tarq::lock_guard g(mutex_);
        if (socket_ >= 0) ::close(socket_);
        socket_ = -1;
    }

    // Runs once, as the last step of converse. The order matters: unregistering and closing come
    // first, so that a run_control arriving now fails in send. Its callback is then either in the
    // table when it is swapped out below, or still there for run_control to take back.
    void end(const tarq::log_ctx& ctx) {
        agent_registry::current().unregister_agent(this);
        close_socket();
        slots().give_back(uid_);
        TARQ_LOG(ctx, "done");
        std::map<std::string, cb_ref> left;
        std::map<std::string, pid_t> leaders;
        {
            // Both tables are emptied in one locked step and worked through afterwards, so neither
            // ending processes nor calling callbacks happens under the lock.
            tarq::lock_guard g(mutex_);
            left.swap(callbacks_);
            leaders.swap(leaders_);
        }
        // The agent's end took its commands' leaders with it, not what they
        // forked: that goes here, before anyone hears that the command ended
        // and starts it again.
        for (const auto& [id, leader] : leaders)
            if (const int ended = end_process_group(leader, uid_); ended > 0)
                TARQ_LOG(ctx, "ended %1% processes left by %2%", ended, id);
        // One failing callback must not keep the others from hearing it.
        for (auto& [id, callback] : left)
            try {
                callback->error(agent_gone);
            } catch (...) {
                tarq::log_dropped("proxy", "one callback that fails to hear of the gone agent must "
                                           "not keep it from the others");
            }
    }

    const std::string session_;
    const uid_t uid_;
    tarq::rec_mutex mutex_; // the callback table, the socket and whole frames
    std::map<std::string, cb_ref> callbacks_;
    std::map<std::string, pid_t> leaders_; // of the commands that started and still run
    int socket_;                           // -1 once closed: 0 is a descriptor like any other
};

} // namespace

void serve_agent_connection(int socket, const std::string& session_id, uid_t uid) {
    if (!slots().take(uid)) {
        TARQ_LOG(agent_log, "too many agent connections, refused one of uid %1%", uid);
        ::close(socket);
        return;
    }
    // Until the connection object exists, the socket and the slot belong to this function, so a
    // failed construction must release both here. Afterwards the object owns the socket, and end()
    // gives back the slot.
    tarq::refc_obj<connection> c;
    try {
        c = tarq::make_refc<connection>(socket, session_id, uid);
    } catch (...) {
        slots().give_back(uid);
        ::close(socket);
        throw;
    }
    // The task gets a counted reference, which keeps the connection alive after this function
    // returns.
    tarq::post_mtask(agent_log, tarq::scheduler_pool(), c, &connection::converse);
}

} // namespace daemon_impl
