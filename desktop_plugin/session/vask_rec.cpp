/*
 * Hands copies of a stream's buffers to the host session, tagged with a header that is built once
 * when the recorder is constructed. The wrapper for viewed streams records each buffer and then
 * passes the original on to the runner it wraps; its other forwarded calls involve no recording.
 * Dropping the host session ends the recording but leaves the stream itself running.
 */
#include "desktop_plugin/session/vask_rec.h"

#include <atomic>
#include <string>

#include "foundation/abi/host_session_ifc.h"
#include "foundation/io/packet.h"

namespace {

// Each recorded stream object takes its own number; the first stream is "1".
std::atomic<int32_t> recording_counter{1};

const std::string rec_data = "rec.data";

} // namespace

void desktop_socket::write_stream_header(vask_rec& rec, plugin_abi::host_session_ifc* session) {
    rec.header = netbuf();
    rec.host_session.assign(session);
    netbuf_packet::push_string(rec.header, std::to_string(recording_counter.fetch_add(1)));
    netbuf_packet::push_string(rec.header, "vnc");
    netbuf_packet::push_string(rec.header, session && session->is_operator() ? "desk" : "client");
}

void desktop_socket::record_to_host(vask_rec& rec, netbuf& data) {
    tarq_abi::ref<plugin_abi::host_session_ifc> session;
    {
        // The reference is copied under the lock and used outside it, so a concurrent
        // drop_host_session neither waits for the host call nor takes the session away in the
        // middle of it.
        std::lock_guard<std::mutex> g(rec.lock);
        session = rec.host_session;
    }
    if (!session) return;
    // The header goes onto a copy because the caller still passes the same buffer on to the runner
    // or the peer.
    netbuf copy(data);
    copy.append(rec.header);
    session->hand_data(tarq_abi::string_ops(), &rec_data, copy.handle());
}

void desktop_socket::vask_rec::drop_host_session() {
    // Declared before the guard, so it is destroyed after the unlock and a final release of the
    // session runs outside the lock.
    tarq_abi::ref<plugin_abi::host_session_ifc> old;
    std::lock_guard<std::mutex> g(lock);
    old = std::move(host_session);
}

desktop_socket::vask_sink_rec::vask_sink_rec(tarq::refc_obj<desktop::sink> wrapped,
                                             plugin_abi::host_session_ifc* host_session)
    : wrapped_(std::move(wrapped)) {
    write_stream_header(*this, host_session);
}

desktop_socket::vask_sink_rec::~vask_sink_rec() = default;

void desktop_socket::vask_sink_rec::stop() {
    wrapped_->stop();
}

void desktop_socket::vask_sink_rec::received(netbuf& data) {
    record_to_host(*this, data);
    wrapped_->received(data);
}

std::string desktop_socket::vask_sink_rec::ioctl(const std::string& name,
                                                 const std::string& value) {
    return wrapped_->ioctl(name, value);
}

void desktop_socket::vask_sink_rec::start() {
    wrapped_->start();
}

void desktop_socket::vask_sink_rec::configure(const std::string& name, settings_ifc& settings) {
    wrapped_->configure(name, settings);
}
