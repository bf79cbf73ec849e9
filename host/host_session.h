// The stand-in host's session object and the socket of its one connection.
// A session holds the plug-in's session object made by the type's factory,
// its own state tree, the notices, recording data and image frames the
// plug-in hands it, and a link to the peer: what the plug-in's socket sends,
// and the commands it forwards, reach the peer session's delivery thread.
//
//     auto a = host::host_session::create(factory, {.side = 1});
//     auto b = host::host_session::create(factory, {});
//     host::link_back_to_back(*a, *b);
//     a->open_socket(); b->open_socket(); a->connect(); b->connect();
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/abi/host_session_ifc.h"
#include "foundation/abi/host_socket_ifc.h"
#include "foundation/abi/input_event.h"
#include "foundation/abi/plugin_abi.h"
#include "foundation/abi/session_plugin_ifc.h"
#include "foundation/abi/socket_sink.h"
#include "foundation/io/netbuf.h"
#include "host/audit_sink.h"
#include "host/bounded_tail.h"
#include "host/delivery_queue.h"
#include "host/image_frames.h"
#include "host/state_tree.h"

namespace host {

// Carries a session's outgoing buffers to the peer.
class peer_link {
  public:
    virtual ~peer_link() = default;
    // False when the peer is gone.
    virtual bool send(delivery kind, const std::string& bytes) = 0;
    // The same for a buffer handed over: a link that writes its pieces where
    // they lie overrides it, and may hold the buffer until they are written.
    virtual bool send_buffer(delivery kind, netbuf&& bytes);
    // The peer plug-in's protocol version, as its host reported it.
    virtual int32_t peer_version() = 0;
};

struct session_options {
    int32_t side = 0;               // slot 8
    bool operator_side = false;     // slot 9
    std::string connection_id;      // slot 20
    std::string directory = "/tmp"; // slot 16
    // The version reported to the plug-in; -1: the peer plug-in's own.
    int32_t peer_version = -1;
    std::string session_text = "session-1"; // slot 21
    bool with_audit = true;                 // slot 25 offers a sink
    int32_t audit_level = 3;                // what the sink answers
    // Applied to the session's tree before the plug-in's object is made.
    std::vector<std::pair<std::string, zarnjson::element>> initial_state;
    // Keep every buffer the plug-in sends (outbox()); a run that does not
    // read them turns it off and keeps only their count (sent_buffers()).
    bool keep_outbox = true;
    // The audit records kept (audit_records()), newest last; older ones go
    // to audit_spill. 0 without a spill: the sink only counts them.
    std::size_t kept_audit_records = audit_sink::tail::unbounded;
    audit_sink::tail::spill_fn audit_spill{};
    // The notices kept (notices()), newest last: a peer can make the plug-in
    // show one per refused start.
    std::size_t kept_notices = audit_sink::tail::unbounded;
    // Keep every "rec.data" buffer (recordings()); a long run turns it off,
    // as a host keeps none unless a recording was asked for.
    bool keep_recordings = true;
    // Non-empty: each "rec.data" buffer is appended to this file as it
    // comes, after its length as four little-endian bytes.
    std::string record_file;
};

class host_session final : public plugin_abi::host_session_ifc {
  public:
    using notice_map = std::map<std::string, std::string>;

    // The factory's object, with the host's first reference; null when the factory gives none.
    static tarq_abi::ref<host_session> create(plugin_abi::session_factory_fn factory,
                                              const session_options& options);

    // host_session_ifc
    void add_ref() override { refs_.fetch_add(1); }
    void release() override;
    int32_t number() override { return 10; }
    plugin_abi::host_state_node* state_node(const tarq_abi::abi_string_ops* path_ops,
                                            const void* path) override;
    void session_callback(const tarq_abi::abi_string_ops* name_ops, const void* name,
                          plugin_abi::callback_ifc* callback, int32_t add) override;
    void hand_data(const tarq_abi::abi_string_ops* name_ops, const void* name,
                   netbuf_handle data) override;
    int32_t side() override { return options_.side; }
    int32_t is_operator() override { return options_.operator_side ? 1 : 0; }
    void forward(netbuf_handle data) override;
    tarq_abi::image_frame_ifc* create_image_frame(const tarq_abi::abi_string_ops* name_ops,
                                                  const void* name,
                                                  const tarq_abi::frame_size* size,
                                                  tarq_abi::input_event_ifc* input) override;
    void notice(const plugin_abi::abi_string_map_ops* map_ops, const void* map) override;
    void activity(uint32_t streams, bool flag, uint32_t views) override;
    void directory(const tarq_abi::abi_string_out_ops* out_ops, void* out) override;
    void restart_stopped() override { restart_stops_.fetch_add(1); }
    void connection_id(const tarq_abi::abi_string_out_ops* out_ops, void* out) override;
    void session_text(const tarq_abi::abi_string_out_ops* out_ops, void* out) override;
    int32_t restart_agent(const tarq_abi::abi_string_ops* key_ops, const void* key,
                          const tarq_abi::abi_element_writer_ops* writer, void* target) override;
    int32_t daemon_package(const tarq_abi::abi_string_out_ops* out_ops, void* out) override;
    plugin_abi::audit_ifc* audit() override;
    void set_audit_level(int64_t level) override { audit_level_in_.store(level); }

    // Driving the plug-in as a host would.
    plugin_abi::session_plugin_ifc* plugin() const { return plugin_.get(); }
    void set_peer(std::shared_ptr<peer_link> peer);
    // The peer's version to the plug-in (slot 5), then a socket for the connection (slot 6).
    plugin_abi::socket_sink* open_socket();
    // Socket slot 4. What the peer sent before waits until then, as a host
    // holds a connection's data until the plug-in's socket is up.
    void connect();
    void close_socket();        // socket slot 3, then the host's reference goes
    void drop_plugin_session(); // plug-in slot 3, then the host's reference goes
    // Close, drop and unlink: what a host does at the end of a session.
    void shut_down();
    // Calls the plug-in's session callbacks of that name (e.g. "rec.init").
    void fire_session_callback(const std::string& name, const std::string& payload);
    // Buffers from the peer: delivered on the delivery thread.
    void deliver(delivery kind, std::string bytes);
    // deliver() for a link that may outlive the session: false once it is
    // gone. It returns only once the session holds at most a set amount
    // undelivered, so that the link's socket reader stops reading meanwhile.
    std::function<bool(delivery, netbuf&&)> inbound_entry();
    // Waits until what arrived so far has reached the socket.
    void drain();

    // What the plug-in did.
    state_tree& tree() { return tree_; }
    std::vector<std::pair<delivery, std::string>> outbox() const;     // raw, in order
    std::size_t sent_buffers() const { return sent_buffers_.load(); } // kept or not
    std::vector<std::string> recordings() const; // "rec.data" buffers, header included
    std::size_t recorded_buffers() const { return recorded_buffers_.load(); } // kept or not
    std::vector<notice_map> notices() const;
    tarq_abi::ref<stand_in::memory_frame> frame(const std::string& name) const;
    // The input receiver handed with the named frame, as the host's view feeds it.
    tarq_abi::ref<tarq_abi::input_event_ifc> frame_input(const std::string& name) const;
    // The name of the last frame requested with an input receiver; empty when none.
    std::string last_input_frame() const;
    // Applies to frames requested later: called with the frame's name at each present.
    using present_hook = std::function<void(const std::string&, stand_in::memory_frame&)>;
    void set_present_hook(present_hook hook);
    int restart_stops() const { return restart_stops_.load(); }
    // The answers of the restart-and-resume queries (slots 22, 23); without
    // them both answer status 1. The agent query is called on the plug-in's thread.
    using agent_query = std::function<int32_t(const std::string& key, zarnjson::element& agent)>;
    void set_restart_agent(agent_query query);
    void set_daemon_package(int32_t status, const std::string& path);
    std::vector<std::string> agent_keys() const; // the keys asked so far, in order
    audit_sink* audit_records() const { return audit_.get(); }
    // The level handed to slot 26; -1 when none was.
    int64_t audit_level_received() const { return audit_level_in_.load(); }
    std::vector<std::string> undeliverable() const; // forwarded buffers the rule refused
    // Bytes of socket data received from and sent to the peer so far.
    uint64_t bytes_received() const { return bytes_received_.load(); }
    uint64_t bytes_sent() const { return bytes_sent_.load(); }
    // The holder counts of the last activity report (slot 15).
    std::pair<uint32_t, uint32_t> last_activity() const;

  private:
    explicit host_session(const session_options& options);
    ~host_session();
    void send_to_peer(delivery kind, const std::string& bytes);
    void receive_from_peer(delivery kind, netbuf&& data);
    void send_socket_data(netbuf_handle data);

    class socket;
    struct inbox; // how a linked peer reaches this session while it lives
    friend class local_link;
    friend void link_back_to_back(host_session& a, host_session& b);

    std::atomic<int> refs_{0};
    const session_options options_;
    state_tree tree_;
    tarq_abi::ref<plugin_abi::session_plugin_ifc> plugin_;

    mutable std::mutex lock_;
    std::shared_ptr<peer_link> peer_;
    tarq_abi::ref<plugin_abi::socket_sink> sink_;
    std::shared_ptr<std::atomic<bool>> connection_open_;
    std::shared_ptr<inbox> inbox_;
    std::condition_variable up_;
    bool up_or_ending_ = false; // under lock_
    uint32_t last_streams_ = 0, last_views_ = 0;
    std::map<std::string, plugin_abi::callback_ifc*> callbacks_;
    std::vector<std::pair<delivery, std::string>> outbox_;
    std::atomic<std::size_t> sent_buffers_{0};
    std::vector<std::string> recordings_;
    std::atomic<std::size_t> recorded_buffers_{0};
    std::FILE* record_file_ = nullptr; // under lock_
    bounded_tail<notice_map> notices_; // under lock_
    std::vector<std::string> undeliverable_;
    std::map<std::string, tarq_abi::ref<stand_in::memory_frame>> frames_;
    std::map<std::string, tarq_abi::ref<tarq_abi::input_event_ifc>> inputs_;
    std::string last_input_frame_;
    present_hook present_hook_;
    std::atomic<int> restart_stops_{0};
    agent_query agent_query_;             // under lock_
    std::vector<std::string> agent_keys_; // under lock_
    int32_t package_status_ = 1;          // under lock_
    std::string package_path_;            // under lock_
    tarq_abi::ref<audit_sink> audit_;
    std::atomic<int64_t> audit_level_in_{-1};
    std::atomic<uint64_t> bytes_received_{0}, bytes_sent_{0};
    std::unique_ptr<delivery_queue> inbound_;
};

// Links two sessions of this process: each one's sends reach the other.
void link_back_to_back(host_session& a, host_session& b);

} // namespace host
