// The sending half: the start packet, then headers and data packets pumped
// one per task under the window, acknowledgements resizing the window.
#include <sys/stat.h>

#include <algorithm>

#include "foundation/base/clock.h"
#include "foundation/crypto/sha256.h"
#include "foundation/io/packet.h"
#include "foundation/io/zlib_filter.h"
#include "foundation/log/log.h"
#include "ft_engine/recv/bounded_inflater.h"
#include "ft_engine/send/item_list.h"
#include "ft_engine/send/source_file.h"
#include "ft_engine/transfer/engine_flags.h"
#include "ft_engine/transfer/transfer_impl.h"
#include "ft_engine/transfer/wire_basics.h"
#include "ft_session/session/socket_flags.h"
#include "ft_session/session/transfer_session.h"

namespace ft_impl {

namespace {

constexpr tarq::log_ctx ft_log("ft");
constexpr int32_t status_short = 1, status_detailed = 2;
// Window sizing: 1,664 ms of data at the measured rate (bytes per ms), at
// least 10 bytes per ms; a chunk is a fiftieth of it, 200 to 16,384 bytes.
constexpr int64_t window_ms = 1664;
constexpr int64_t min_rate = 10;
constexpr int64_t small_window = 10000;
constexpr int64_t small_chunk = 200;
constexpr int64_t reads_per_window = 50;
constexpr int64_t full_chunk_window = 819250;
// Computed in 64 bits and clamped: a fast link would overflow 32 bits and
// the peer's host buffers a window's worth.
constexpr int64_t max_window = 64 * 1024 * 1024;

} // namespace

// The uncompressed total is the wire size plus what deflate saved, so packet overhead counts in
// both: 1,000 raw bytes deflated to 300 in a 380-byte packet add 380 and 1,080.
void transfer_impl::account_sent(std::size_t wire, std::size_t saved, bool marked) {
    tarq::lock_guard g(lock_);
    wire_bytes_ += wire;
    uncompressed_bytes_ += wire + saved;
    (void)marked;
}

// Sends the start packet and posts no pump step itself: the packet counts as one outstanding
// acknowledgement, and on_ack sizes the window and starts the pump when that comes in.
void transfer_impl::send_start(std::string destination, std::string request_key) {
    TARQ_LOG(ft_log, "%1%starting packet thread for %2%", log_prefix_, key_);
    set_number("progress.size", static_cast<int64_t>(total_size_));
    set_text("destination", destination);
    update_status("start", status_short, false);
    update_status("start", status_detailed, false);
    netbuf packet;
    if (ft::flags::destination_and_status.enabled()) {
        netbuf_packet::push_string(packet, request_key);
        netbuf_packet::push_bool(packet, remote_dialogs_);
        netbuf_packet::push_string(packet, destination);
        netbuf_packet::push_int32(packet, type_);
    }
    netbuf_packet::push_bool(packet, type_ == synchronisation);
    netbuf_packet::push_ulong(packet, total_size_);
    netbuf_packet::push_string(packet, id_);
    netbuf_packet::push_int64(packet, packet_start);
    account_sent(packet.size(), 0, true);
    ++outstanding_acks_;
    {
        tarq::lock_guard g(lock_);
        // The first rate is measured from here; on_ack takes its time span from this stamp.
        last_ack_ms_ = now_ms();
    }
    send(packet);
}

void transfer_impl::on_ack() {
    if (!is_sender_) return;
    // Only the last acknowledgement owed resizes the window and posts a pump step; earlier ones
    // just lower the count.
    if (--outstanding_acks_ > 0) return;
    outstanding_acks_ = 0;
    int64_t rate = 0;
    {
        tarq::lock_guard g(lock_);
        const int64_t now = now_ms();
        // At least 1 ms, because two acknowledgements within the same millisecond would otherwise
        // divide by zero.
        const int64_t span = std::max<int64_t>(1, now - last_ack_ms_);
        rate =
            static_cast<int64_t>((acked_bytes_ - rate_base_bytes_) / static_cast<uint64_t>(span));
        rate_base_bytes_ = acked_bytes_;
        last_ack_ms_ = now;
        rate_ = static_cast<uint64_t>(rate);
    }
    int64_t r = std::max(rate, min_rate);
    // A limit below 1 means none. A set limit is applied after the minimum rate and may go under
    // it: a limit of 5 gives a window of 8,320, which is below small_window and so takes the
    // smallest chunk.
    if (limit_bps_ >= 1 && limit_bps_ < r) r = limit_bps_;
    // At a rate of 100 the window is 166,400 bytes, the threshold 83,200 and the chunk 3,328. At
    // 1,000 the window is 1,664,000, past full_chunk_window, so the chunk is the largest.
    window_ = std::min(r * window_ms, max_window);
    ack_threshold_ = window_ / 2;
    if (window_ < small_window)
        chunk_size_ = small_chunk;
    else
        chunk_size_ = window_ >= full_chunk_window
                          ? static_cast<int64_t>(max_chunk_size)
                          : std::clamp<int64_t>(window_ / reads_per_window, small_chunk,
                                                static_cast<int64_t>(max_chunk_size));
    post([this] { pump_step(); });
}

// Each step queues the next as a new task instead of looping, so other work on the executor gets
// its turn. A false from send_pump ends the chain.
void transfer_impl::pump_step() {
    if (send_pump()) post([this] { pump_step(); });
}

bool transfer_impl::send_pump() {
    if (paused_ || cancelled_ || !is_sender_) return false;
    // Waits only while an acknowledgement is owed, since that is what wakes the pump again. With
    // none owed it sends on even with an overdrawn window.
    if (window_ < 0 && outstanding_acks_ > 0) return false;
    if (finished_) return false;
    // The rate limit (pacing) belongs to the transfer options, not read here.
    if (!send_file_) return next_item();
    return send_data_block();
}

// Takes one item off the list and sends its header. True asks for another pump step, also after an
// item that is skipped; false stops the pump.
bool transfer_impl::next_item() {
    crc_ = 0;
    file_size_ = 0;
    bytes_read_ = 0;
    if (items_.empty()) {
        ack_abort(reason_eot);
        return false;
    }
    std::string item = std::move(items_.front());
    items_.pop_front();
    file_hash_->reset();
    uint64_t size = 0;
    int32_t kind = 0;
    std::string path;
    read_item(std::move(item), size, kind, path);
    if (kind == item_base_folder) {
        base_folder_ = path;
        return true;
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        TARQ_LOG(ft_log, "%1%failed to get meta data %2% - ignoring", log_prefix_, path);
        return true;
    }
    const uint64_t now_size = static_cast<uint64_t>(info.st_size);
    if (now_size != size) {
        TARQ_LOG(ft_log, "%1%file size %2% is different !!", log_prefix_, path);
        // The header has to announce the size as it is now, which send_data_block later compares
        // with the bytes it read.
        size = now_size;
    }
    file_size_ = size;
    const bool is_file = kind == item_file;
    if (is_file) {
        send_file_ = std::make_unique<send_file_handle>();
        std::string error;
        if (!send_file_->open(path, error)) {
            send_file_.reset();
            if (type_ == synchronisation) {
                TARQ_LOG(ft_log, "%1%sync ignoring", log_prefix_);
                // The skipped file's bytes count as done, so that progress still moves past it.
                done_bytes_ += size;
                return true;
            }
            ack_abort(reason_cannot_read);
            return false;
        }
    }
    TARQ_LOG(ft_log, "%1%Started sending file %2%", log_prefix_, path);
    set_text("progress.file", path);
    std::size_t skip = base_folder_.size();
    // Also drops the slash after the base folder: with base /a/b, the path /a/b/c/d.txt gives
    // c/d.txt, and so does base /a/b/.
    if (base_folder_.empty() || base_folder_.back() != '/') ++skip;
    std::string relative = path.size() > skip ? path.substr(skip) : std::string();
    if (!session_->caps.has_rpc_v2) std::replace(relative.begin(), relative.end(), '/', '\\');
    netbuf header;
    if (type_ == synchronisation) {
        netbuf_packet::push_int64(header, S_ISDIR(info.st_mode) ? 1 : 0);
        netbuf_packet::push_int64(header, info.st_ctime);
        netbuf_packet::push_int64(header, info.st_mtime);
    }
    netbuf_packet::push_ulong(header, size);
    netbuf_packet::push_bool(header, is_file);
    netbuf_packet::push_string(header, relative);
    netbuf_packet::push_string(header, id_);
    netbuf_packet::push_int64(header, packet_header);
    const auto length = static_cast<int64_t>(header.size());
    account_sent(header.size(), 0, true);
    if (!send(header)) return false;
    // Headers use up window and threshold just as data does, and each one is owed an
    // acknowledgement.
    window_ -= length;
    ack_threshold_ -= length;
    ++outstanding_acks_;
    if (!is_file) return true;
    // Outside a plain transfer the pump pauses after a file's header; on_ack posts the next step.
    if (type_ != plain_transfer) {
        publish_done();
        return false;
    }
    return true;
}

// Builds one data packet from the open file. Without compression that is a single read; with it,
// reads go on until the deflated output fills a chunk, the raw bytes reach their cap or the file
// ends.
bool transfer_impl::send_data_block() {
    const bool zip = session_->caps.zip;
    // After a failure the stream is unusable: later packets go raw, tagged so.
    bool compress = zip && deflater_;
    const auto chunk = static_cast<std::size_t>(std::max<int64_t>(chunk_size_, small_chunk));
    netbuf raw, compressed;
    std::string tag = "z";
    try {
        for (;;) {
            netbuf piece;
            std::size_t n = 0;
            try {
                n = send_file_->read(piece, chunk);
            } catch (const tarq::exception& e) {
                // Sending what was read would end the file short at the peer.
                TARQ_LOG(ft_log, "%1%read failed: %2%", log_prefix_, e.what());
                send_file_.reset();
                ack_abort(reason_cannot_read);
                return false;
            }
            // The checksum runs on from the file's first byte, as next_item alone resets it; each
            // packet carries the value up to its own end.
            crc_ = crc32_update(crc_, piece);
            xstd::crypto_hash_common::update_netbuf(*file_hash_, piece);
            done_bytes_ += n;
            bytes_read_ += n;
            // Only a read shorter than the chunk marks the end. A 400-byte file read in chunks of
            // 200 needs a third read, which returns nothing. Dropping the handle makes send_pump
            // move on to the next item.
            const bool short_read = n < chunk;
            if (short_read) {
                send_file_.reset();
                update_status("finish", status_detailed, false);
                if (bytes_read_ != file_size_)
                    TARQ_LOG(ft_log, "%1%failed - read size smaller !!!", log_prefix_);
            }
            if (n > 0) {
                raw.append(piece);
                if (compress) deflater_->push_netbuf(compressed, piece);
            }
            if (short_read || !compress) break;
            if (raw.size() >= max_chunks_per_packet * chunk || compressed.size() >= chunk) break;
        }
        // The flush pushes out what the deflater still holds back, so the receiver can inflate
        // this packet without waiting for the next.
        if (compress && !raw.empty()) deflater_->sync(compressed);
    } catch (const tarq::exception&) {
        TARQ_LOG(ft_log, "%1%zip failed", log_prefix_);
        // The bytes read so far are all still in raw, so this packet goes out complete,
        // uncompressed and with an empty tag.
        deflater_.reset();
        compress = false;
    }
    if (!compress) tag.clear();
    const netbuf& payload = compress ? compressed : raw;
    netbuf packet;
    netbuf_packet::push_uint32(packet, crc_);
    netbuf_packet::push_ulong(packet, sequence_++);
    netbuf_packet::push_netbuf(packet, payload);
    if (zip) {
        netbuf_packet::push_int32(packet, static_cast<int32_t>(raw.size()));
        netbuf_packet::push_string(packet, tag);
    }
    const auto so_far = static_cast<int64_t>(packet.size());
    // Decided before the request flag and the trailer are added, so the length compared is a
    // little short of the full packet.
    const bool ask_ack = ack_threshold_ > 0 && ack_threshold_ <= so_far;
    publish_done();
    netbuf_packet::push_bool(packet, ask_ack);
    netbuf_packet::push_string(packet, id_);
    netbuf_packet::push_int64(packet, packet_data);
    const auto full = static_cast<int64_t>(packet.size());
    // Catches a threshold that falls within the trailer. With 1,000 left, 990 bytes so far and
    // 1,020 in full, no request was made; subtracting would leave -20 and no later packet would
    // ask. Setting 1 makes the next one ask.
    if (!ask_ack && ack_threshold_ > 0 && ack_threshold_ <= full)
        ack_threshold_ = 1;
    else
        ack_threshold_ -= full;
    window_ -= full;
    if (ask_ack) ++outstanding_acks_;
    // Deflate can enlarge data, and the unsigned difference would then wrap around; such a packet
    // counts as saving nothing.
    const std::size_t saved = raw.size() > payload.size() ? raw.size() - payload.size() : 0;
    account_sent(packet.size(), saved, ask_ack);
    return send(packet);
}

} // namespace ft_impl
