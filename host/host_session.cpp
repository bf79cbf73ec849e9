/*
 * Hosts one plug-in session in process: it gives the plug-in its state, frames, recordings and
 * callbacks, and carries its traffic to and from a peer. Outgoing data runs from the plug-in
 * through socket::send or forward to the current peer_link; incoming data enters the inbox, waits
 * in inbound_ and reaches the plug-in in receive_from_peer. A session is driven in the order
 * create, set_peer, open_socket, connect, then shut_down, and inbound deliveries wait until
 * connect or closing lets them go. lock_ guards the shared fields and is generally released before
 * calls into the plug-in, its callbacks or the peer, since those may come back into the session.
 */
#include "host/host_session.h"

#include <cstdio>

#include "foundation/io/netbuf.h"
#include "foundation/json/zarnjson.h"
#include "host/forwarding.h"

namespace host {

namespace {

// A null handle gives an empty string. Otherwise the temporary buffer shares the handle's contents
// while they are joined into one string, and the caller keeps its own hold on the handle.
std::string bytes_of(netbuf_handle h) {
    return h ? netbuf(h, true).to_string() : std::string();
}

// The bytes as a buffer without a copy: the buffer owns them from now on.
netbuf netbuf_taking(std::string&& bytes) {
    netbuf b;
    if (bytes.empty()) return b;
    // The string moves to the heap so that its data pointer stays valid as long as the buffer
    // does. The release function passed to wrap deletes it, so nothing here may free it.
    auto* owned = new std::string(std::move(bytes));
    netbuf_fn_table::installed().wrap(
        b.handle(), owned->data(), static_cast<int32_t>(owned->size()), 1, 0,
        [](void* s) { delete static_cast<std::string*>(s); }, owned, 0);
    return b;
}

// What a socket's reader may leave waiting for the plug-in before it stops
// reading: a fast sender's window would otherwise sit in this host's memory.
constexpr std::size_t max_held_inbound_bytes = std::size_t{16} << 20;

} // namespace

// The meeting point between a session and those who deliver to it. It is held by shared_ptr and
// may outlive the session, whose destructor sets target to null under this lock. Whoever holds the
// lock and sees a target can therefore use it without the session ending meanwhile.
struct host_session::inbox {
    std::mutex lock;
    host_session* target = nullptr;
};

// The host's end of the connection; lives while the plug-in holds it.
class host_session::socket final : public plugin_abi::host_socket_ifc {
  public:
    socket(host_session& session, std::shared_ptr<std::atomic<bool>> open)
        : session_(&session), open_(std::move(open)) {}
    void add_ref() override { refs_.fetch_add(1); }
    void release() override {
        if (refs_.fetch_sub(1) == 1) delete this;
    }
    // Returns 1 once close_socket has cleared the shared flag, and 0 when the data was passed on.
    // A 0 does not say that a peer was there to take it.
    int32_t send(netbuf_handle data) override {
        if (!open_->load()) return 1;
        session_->send_socket_data(data);
        return 0;
    }

  private:
    // Private, so that the object can end only through release().
    ~socket() = default;
    // Starts at zero: the first ref that takes the socket brings the count to one, and the release
    // that brings it back to zero deletes it.
    std::atomic<int> refs_{0};
    // A counted reference, so the session stays alive as long as the plug-in holds this socket.
    tarq_abi::ref<host_session> session_;
    std::shared_ptr<std::atomic<bool>> open_;
};

// Joins two sessions in one process. It holds the other side's inbox and not the session, so two
// linked sessions don't keep each other alive and either may end first.
class local_link final : public peer_link {
  public:
    explicit local_link(std::shared_ptr<host_session::inbox> peer) : peer_(std::move(peer)) {}
    bool send(delivery kind, const std::string& bytes) override {
        // Held across deliver, because the target's destructor needs the same lock to clear itself
        // and so can't proceed during the call.
        std::lock_guard<std::mutex> g(peer_->lock);
        if (!peer_->target) return false;
        peer_->target->deliver(kind, bytes);
        return true;
    }
    // Gives 0 when the other session has ended or has no plug-in at the moment.
    int32_t peer_version() override {
        std::lock_guard<std::mutex> g(peer_->lock);
        auto* p = peer_->target ? peer_->target->plugin() : nullptr;
        return p ? p->local_version() : 0;
    }

  private:
    std::shared_ptr<host_session::inbox> peer_;
};

// Joins the pieces into one string for links that only take strings. local_link relies on this.
bool peer_link::send_buffer(delivery kind, netbuf&& bytes) {
    return send(kind, bytes.to_string());
}

void link_back_to_back(host_session& a, host_session& b) {
    a.set_peer(std::make_shared<local_link>(b.inbox_));
    b.set_peer(std::make_shared<local_link>(a.inbox_));
}

tarq_abi::ref<host_session> host_session::create(plugin_abi::session_factory_fn factory,
                                                 const session_options& options) {
    // The reference is taken before the factory sees the session, so a plug-in that adds and
    // releases its own reference during creation can't delete it. If the factory returns null,
    // dropping s ends the session.
    tarq_abi::ref<host_session> s(new host_session(options));
    if (!factory) return {};
    s->plugin_.assign(factory(s.get()));
    if (!s->plugin_) return {};
    return s;
}

host_session::host_session(const session_options& options)
    : options_(options), connection_open_(std::make_shared<std::atomic<bool>>(false)),
      inbox_(std::make_shared<inbox>()), notices_(options.kept_notices),
      inbound_(std::make_unique<delivery_queue>(
          [this](delivery kind, netbuf&& bytes) { receive_from_peer(kind, std::move(bytes)); })) {
    inbox_->target = this;
    if (options.with_audit)
        audit_.assign(
            new audit_sink(options.audit_level, options.kept_audit_records, options.audit_spill));
    if (!options.record_file.empty()) {
        // Mode "wb" empties an existing file. If opening fails, record_file_ stays null and the
        // session runs on without writing recordings.
        record_file_ = std::fopen(options.record_file.c_str(), "wb");
        if (!record_file_) std::perror(options.record_file.c_str());
    }
    for (const auto& [key, value] : options.initial_state)
        tree_.set(key, value);
}

host_session::~host_session() {
    {
        std::lock_guard<std::mutex> g(lock_);
        // Must come before inbound_ is reset: a delivery waiting in receive_from_peer is let go by
        // this flag, and the reset would otherwise wait for it forever.
        up_or_ending_ = true;
    }
    up_.notify_all();
    {
        std::lock_guard<std::mutex> g(inbox_->lock);
        // From here on links and inbound entries are refused, so nothing new is queued while the
        // queue is being emptied.
        inbox_->target = nullptr;
    }
    inbound_.reset(); // delivers what is queued, then ends
    std::lock_guard<std::mutex> g(lock_);
    for (auto& [name, cb] : callbacks_)
        cb->release();
    if (record_file_) std::fclose(record_file_);
}

void host_session::release() {
    if (refs_.fetch_sub(1) == 1) delete this;
}

plugin_abi::host_state_node* host_session::state_node(const tarq_abi::abi_string_ops* path_ops,
                                                      const void* path) {
    return tree_.node(tarq_abi::copy_to_string(path_ops, path));
}

// Registers a callback when add is nonzero, replacing one of the same name. Removal takes effect
// only if the given pointer is the one registered, so a late removal of a replaced callback leaves
// its successor in place.
void host_session::session_callback(const tarq_abi::abi_string_ops* name_ops, const void* name,
                                    plugin_abi::callback_ifc* callback, int32_t add) {
    const std::string n = tarq_abi::copy_to_string(name_ops, name);
    plugin_abi::callback_ifc* old = nullptr;
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it = callbacks_.find(n);
        if (it != callbacks_.end() && (add || it->second == callback)) {
            old = it->second;
            callbacks_.erase(it);
        }
        if (add && callback) {
            callback->add_ref();
            callbacks_[n] = callback;
        }
    }
    // Released after the new reference was taken, so registering the same object again never drops
    // its count to zero. It is also outside lock_, which is not recursive, as the release may run
    // plug-in code.
    if (old) old->release();
}

// Only "rec.data" is taken; other names are ignored. The buffer is counted even when recordings
// are neither kept nor written.
void host_session::hand_data(const tarq_abi::abi_string_ops* name_ops, const void* name,
                             netbuf_handle data) {
    if (tarq_abi::copy_to_string(name_ops, name) != "rec.data") return;
    recorded_buffers_.fetch_add(1);
    if (!options_.keep_recordings && options_.record_file.empty()) return;
    std::string bytes = bytes_of(data);
    std::lock_guard<std::mutex> g(lock_);
    if (record_file_) {
        const auto size = static_cast<uint32_t>(bytes.size());
        // Each record is a four-byte length, lowest byte first, followed by the bytes. A buffer of
        // 300 bytes starts with 44, 1, 0, 0, since 300 is 1 * 256 + 44.
        const unsigned char length[4] = {
            static_cast<unsigned char>(size), static_cast<unsigned char>(size >> 8),
            static_cast<unsigned char>(size >> 16), static_cast<unsigned char>(size >> 24)};
        if (std::fwrite(length, 1, sizeof length, record_file_) != sizeof length ||
            std::fwrite(bytes.data(), 1, bytes.size(), record_file_) != bytes.size()) {
            // A full disk ends the recording, not the session.
            std::perror(options_.record_file.c_str());
            std::fclose(record_file_);
            record_file_ = nullptr;
        }
    }
    // Comes after the file write because it moves the bytes away.
    if (options_.keep_recordings) recordings_.push_back(std::move(bytes));
}

// The outbox keeps the bytes as the plug-in gave them, while the peer gets the packet that routing
// made from them. What can't be routed is still counted and goes to undeliverable_ instead of the
// peer.
void host_session::forward(netbuf_handle data) {
    const std::string raw = bytes_of(data);
    {
        std::lock_guard<std::mutex> g(lock_);
        sent_buffers_.fetch_add(1);
        if (options_.keep_outbox) outbox_.emplace_back(delivery::forwarded, raw);
    }
    routed_command routed;
    if (!route_forwarded(raw, routed)) {
        std::lock_guard<std::mutex> g(lock_);
        undeliverable_.push_back(raw);
        return;
    }
    std::shared_ptr<peer_link> peer;
    {
        std::lock_guard<std::mutex> g(lock_);
        peer = peer_;
    }
    if (peer) peer->send(delivery::forwarded, routed.packet);
}

tarq_abi::image_frame_ifc*
host_session::create_image_frame(const tarq_abi::abi_string_ops* name_ops, const void* name,
                                 const tarq_abi::frame_size* size,
                                 tarq_abi::input_event_ifc* input) {
    if (!size) return nullptr;
    auto frame = stand_in::memory_frame::create(*size, tarq_abi::frame_version_input_method, true);
    const std::string n = tarq_abi::copy_to_string(name_ops, name);
    std::lock_guard<std::mutex> g(lock_);
    // The hook is copied into the frame, so a later set_present_hook affects only frames created
    // after it.
    if (present_hook_)
        frame->set_present_hook(
            [hook = present_hook_, n](stand_in::memory_frame& f) { hook(n, f); });
    frames_[n] = frame;
    // Without an input, an earlier one stored under this name and last_input_frame_ stay as they
    // were.
    if (input) {
        inputs_[n] = tarq_abi::ref<tarq_abi::input_event_ifc>(input);
        last_input_frame_ = n;
    }
    // The caller receives a reference of its own, apart from the one kept in frames_, and has to
    // release it.
    return tarq_abi::ref<stand_in::memory_frame>(frame).detach();
}

void host_session::notice(const plugin_abi::abi_string_map_ops* map_ops, const void* map) {
    notice_map n;
    // The map is walked through a plain function, so n travels as the context pointer. If a key
    // comes twice, the later value wins.
    map_ops->for_each(
        map,
        [](void* ctx, tarq_abi::string_pair key, tarq_abi::string_pair value) {
            (*static_cast<notice_map*>(ctx))[tarq_abi::copy_to_string(key)] =
                tarq_abi::copy_to_string(value);
        },
        &n);
    std::lock_guard<std::mutex> g(lock_);
    notices_.push(std::move(n));
}

void host_session::activity(uint32_t streams, bool, uint32_t views) {
    std::lock_guard<std::mutex> g(lock_);
    last_streams_ = streams;
    last_views_ = views;
}

void host_session::directory(const tarq_abi::abi_string_out_ops* out_ops, void* out) {
    out_ops->assign(out, options_.directory.data(), options_.directory.size());
}

// The key is recorded even when no query is set, in which case the result is 1. The query runs on
// a copy outside lock_, and target is written only when it returns 0.
int32_t host_session::restart_agent(const tarq_abi::abi_string_ops* key_ops, const void* key,
                                    const tarq_abi::abi_element_writer_ops* writer, void* target) {
    const std::string k = tarq_abi::copy_to_string(key_ops, key);
    agent_query query;
    {
        std::lock_guard<std::mutex> g(lock_);
        agent_keys_.push_back(k);
        query = agent_query_;
    }
    if (!query) return 1;
    zarnjson::element agent;
    const int32_t status = query(k, agent);
    if (status == 0) writer->set(target, tarq_abi::element_ops(), &agent);
    return status;
}

int32_t host_session::daemon_package(const tarq_abi::abi_string_out_ops* out_ops, void* out) {
    std::lock_guard<std::mutex> g(lock_);
    out_ops->assign(out, package_path_.data(), package_path_.size());
    return package_status_;
}

void host_session::set_restart_agent(agent_query query) {
    std::lock_guard<std::mutex> g(lock_);
    agent_query_ = std::move(query);
}

void host_session::set_daemon_package(int32_t status, const std::string& path) {
    std::lock_guard<std::mutex> g(lock_);
    package_status_ = status;
    package_path_ = path;
}

std::vector<std::string> host_session::agent_keys() const {
    std::lock_guard<std::mutex> g(lock_);
    return agent_keys_;
}

void host_session::session_text(const tarq_abi::abi_string_out_ops* out_ops, void* out) {
    out_ops->assign(out, options_.session_text.data(), options_.session_text.size());
}

plugin_abi::audit_ifc* host_session::audit() {
    if (!audit_) return nullptr;
    // The reference added here belongs to the caller. Without an audit sink the result is null.
    audit_->add_ref();
    return audit_.get();
}

void host_session::connection_id(const tarq_abi::abi_string_out_ops* out_ops, void* out) {
    out_ops->assign(out, options_.connection_id.data(), options_.connection_id.size());
}

// ---- driving ----------------------------------------------------------------------

void host_session::set_peer(std::shared_ptr<peer_link> peer) {
    std::lock_guard<std::mutex> g(lock_);
    peer_ = std::move(peer);
}

// The returned pointer is borrowed: the session holds the reference in sink_ until close_socket.
// Null means that there is no plug-in.
plugin_abi::socket_sink* host_session::open_socket() {
    std::shared_ptr<peer_link> peer;
    {
        std::lock_guard<std::mutex> g(lock_);
        peer = peer_;
    }
    if (!plugin_) return nullptr;
    // A version of zero or more in the options wins over the peer's own. With -1 and a linked
    // plug-in whose version is 12 the result is 12; with -1 and no link it is 0.
    const int32_t v = options_.peer_version >= 0 ? options_.peer_version
                      : peer                     ? peer->peer_version()
                                                 : 0;
    plugin_->set_remote_version(v);
    // Set before create_socket, so the plug-in can already send while it creates its socket.
    connection_open_->store(true);
    tarq_abi::ref<socket> s(new socket(*this, connection_open_));
    auto sink = tarq_abi::ref<plugin_abi::socket_sink>::adopt(plugin_->create_socket(s.get()));
    std::lock_guard<std::mutex> g(lock_);
    sink_ = sink;
    return sink_.get();
}

void host_session::connect() {
    tarq_abi::ref<plugin_abi::socket_sink> sink;
    {
        std::lock_guard<std::mutex> g(lock_);
        sink = sink_;
    }
    // The plug-in hears of the connection before the flag below lets inbound data through, so data
    // that arrives early waits instead of reaching a socket that isn't connected yet.
    if (sink) sink->connected();
    {
        std::lock_guard<std::mutex> g(lock_);
        up_or_ending_ = true;
    }
    up_.notify_all();
}

void host_session::close_socket() {
    // Cleared first, so whatever the plug-in sends while closing is refused with 1.
    connection_open_->store(false);
    {
        std::lock_guard<std::mutex> g(lock_);
        up_or_ending_ = true;
    }
    up_.notify_all();
    tarq_abi::ref<plugin_abi::socket_sink> sink;
    {
        std::lock_guard<std::mutex> g(lock_);
        // Moving the sink out under the lock means a second call finds none, so close() runs once
        // for each opened socket, even when the peer's end and shut_down both lead here.
        sink = std::move(sink_);
    }
    if (sink) sink->close();
}

void host_session::drop_plugin_session() {
    if (!plugin_) return;
    plugin_->drop_host_session();
    plugin_.reset();
}

// Closing comes first because it wakes a delivery still waiting for connect, which drain would
// otherwise wait on. The plug-in is dropped only after the queue has drained, so no delivery is
// still using it.
void host_session::shut_down() {
    close_socket();
    drain();
    drop_plugin_session();
    set_peer(nullptr);
}

void host_session::fire_session_callback(const std::string& name, const std::string& payload) {
    plugin_abi::callback_ifc* cb = nullptr;
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it = callbacks_.find(name);
        if (it == callbacks_.end()) return;
        cb = it->second;
        // This extra reference keeps the callback alive through the call below, even if it is
        // removed from the map meanwhile, perhaps by the callback itself.
        cb->add_ref();
    }
    netbuf data = netbuf::from_string(payload);
    cb->call(tarq_abi::string_ops(), &name, data.handle());
    cb->release();
}

// Counts and the outbox are updated even when there is no peer. bytes_sent_ covers socket data
// only, whereas sent_buffers_ counts forwarded buffers too.
void host_session::send_to_peer(delivery kind, const std::string& bytes) {
    std::shared_ptr<peer_link> peer;
    {
        std::lock_guard<std::mutex> g(lock_);
        sent_buffers_.fetch_add(1);
        if (options_.keep_outbox) outbox_.emplace_back(kind, bytes);
        if (kind == delivery::socket_data) bytes_sent_.fetch_add(bytes.size());
        peer = peer_;
    }
    if (peer) peer->send(kind, bytes);
}

// The plug-in's buffer is lent for the call; the link gets a shared copy (its
// chunks, not its bytes), so it can write the pieces where they lie and hold
// them while they wait: joining and copying every frame was a sixth of a bulk
// sender's time.
void host_session::send_socket_data(netbuf_handle data) {
    // The outbox stores strings, so keeping it needs the joined copy anyway. A null handle also
    // goes this way and is sent as empty bytes.
    if (options_.keep_outbox || !data) {
        send_to_peer(delivery::socket_data, bytes_of(data));
        return;
    }
    netbuf shared(data, true);
    std::shared_ptr<peer_link> peer;
    {
        std::lock_guard<std::mutex> g(lock_);
        sent_buffers_.fetch_add(1);
        bytes_sent_.fetch_add(shared.size());
        peer = peer_;
    }
    if (peer) peer->send_buffer(delivery::socket_data, std::move(shared));
}

void host_session::deliver(delivery kind, std::string bytes) {
    inbound_->push(kind, netbuf_taking(std::move(bytes)));
}

// The returned function holds the inbox, not the session, so a reader may keep it after the
// session has ended; it then returns false. Unlike deliver, it passes the queue a limit of 16 <<
// 20, or 16,777,216 bytes.
std::function<bool(delivery, netbuf&&)> host_session::inbound_entry() {
    return [box = inbox_](delivery kind, netbuf&& bytes) {
        std::lock_guard<std::mutex> g(box->lock);
        if (!box->target) return false;
        box->target->inbound_->push(kind, std::move(bytes), max_held_inbound_bytes);
        return true;
    };
}

void host_session::drain() {
    inbound_->drain();
}

// Runs as the callback of inbound_. It waits until connect, close_socket or the destructor sets
// up_or_ending_, then takes its own reference to the sink so that the plug-in is called without
// lock_. Data that finds no sink is dropped.
void host_session::receive_from_peer(delivery kind, netbuf&& data) {
    tarq_abi::ref<plugin_abi::socket_sink> sink;
    {
        std::unique_lock<std::mutex> l(lock_);
        up_.wait(l, [this] { return up_or_ending_; });
        sink = sink_;
    }
    if (!sink) return;
    if (kind == delivery::peer_gone) {
        // As a host does when the connection's socket closes: after what
        // arrived before the end, the plug-in's socket is closed.
        std::fprintf(stderr, "host: connection to the peer ended, closing the session's socket\n");
        // Lets go of the local reference first, leaving close_socket to take the session's own
        // from sink_ and close it.
        sink = nullptr;
        close_socket();
        return;
    }
    if (kind == delivery::socket_data) bytes_received_.fetch_add(data.size());
    if (kind == delivery::socket_data)
        sink->receive(data.handle());
    else
        sink->receive_forwarded(data.handle());
}

// ---- what the plug-in did ----------------------------------------------------------

std::vector<std::pair<delivery, std::string>> host_session::outbox() const {
    // A copy made under the lock, so the caller can read it while the session goes on adding
    // entries.
    std::lock_guard<std::mutex> g(lock_);
    return outbox_;
}
std::vector<std::string> host_session::recordings() const {
    std::lock_guard<std::mutex> g(lock_);
    return recordings_;
}
std::vector<host_session::notice_map> host_session::notices() const {
    std::lock_guard<std::mutex> g(lock_);
    return notices_.entries();
}
std::vector<std::string> host_session::undeliverable() const {
    std::lock_guard<std::mutex> g(lock_);
    return undeliverable_;
}
std::pair<uint32_t, uint32_t> host_session::last_activity() const {
    std::lock_guard<std::mutex> g(lock_);
    return {last_streams_, last_views_};
}
// The counted reference keeps the frame usable after another one of the same name replaces it. An
// unknown name gives an empty reference.
tarq_abi::ref<stand_in::memory_frame> host_session::frame(const std::string& name) const {
    std::lock_guard<std::mutex> g(lock_);
    auto it = frames_.find(name);
    return it == frames_.end() ? tarq_abi::ref<stand_in::memory_frame>() : it->second;
}

tarq_abi::ref<tarq_abi::input_event_ifc> host_session::frame_input(const std::string& name) const {
    std::lock_guard<std::mutex> g(lock_);
    auto it = inputs_.find(name);
    return it == inputs_.end() ? tarq_abi::ref<tarq_abi::input_event_ifc>() : it->second;
}

std::string host_session::last_input_frame() const {
    std::lock_guard<std::mutex> g(lock_);
    return last_input_frame_;
}

void host_session::set_present_hook(present_hook hook) {
    std::lock_guard<std::mutex> g(lock_);
    present_hook_ = std::move(hook);
}

} // namespace host
