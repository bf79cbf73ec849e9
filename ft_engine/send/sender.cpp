// The sending half: the start packet, then headers and data packets pumped
// one per task under the window, acknowledgements resizing the window. Data
// is read (and deflated) ahead a few packets at a time, never past the
// current file.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "foundation/base/clock.h"
#include "foundation/io/packet.h"
#include "foundation/log/log.h"
#include "foundation/task/parallel_for.h"
#include "foundation/task/sequence_checker.h"
#include "foundation/task/timed_task.h"
#include "ft_engine/engine_flags.h"
#include "ft_engine/engine_host.h"
#include "ft_engine/files/path_ops.h"
#include "ft_engine/flow/crc32.h"
#include "ft_engine/flow/flow_control.h"
#include "ft_engine/flow/rate_meter.h"
#include "ft_engine/packets/reason_codes.h"
#include "ft_engine/packets/transfer_packets.h"
#include "ft_engine/send/block_deflater.h"
#include "ft_engine/send/item_list.h"
#include "ft_engine/send/sender.h"
#include "ft_engine/transfer/ordered_executor.h"
#include "ft_engine/transfer/piped_hash.h"
#include "ft_engine/transfer/transfer_core.h"

namespace ft_impl {

namespace {

constexpr tarq::log_ctx ft_log("ft");
constexpr int32_t status_short = 1, status_detailed = 2;

// Raw bytes per data packet when compressing: text at 8:1 then fills about
// a packet of the largest chunk, as one deflater running on did.
constexpr std::size_t deflated_piece_bytes = std::size_t{128} << 10;
// Batches read or deflating at once: one is read while the one before deflates.
constexpr std::size_t batches_in_flight = 2;

} // namespace

sender::sender(transfer_core& core)
    : core_(core), deflater_(std::make_unique<block_deflater>(ft::engine_pool())) {}

sender::~sender() = default;

void sender::send_start(std::string destination, std::string request_key) {
    TARQ_LOG(ft_log, "%1%starting packet thread for %2%", core_.log_prefix(), core_.key());
    core_.set_number("progress.size", static_cast<int64_t>(core_.progress().total));
    core_.set_text("destination", destination);
    core_.update_status("start", status_short, false);
    core_.update_status("start", status_detailed, false);
    start_fields fields;
    fields.request_key = request_key;
    fields.remote_dialogs = core_.remote_dialogs();
    fields.destination = destination;
    fields.transfer_type = core_.type();
    fields.total_size = core_.progress().total;
    const netbuf packet = make_start(core_.id(), fields, flags::destination_and_status.enabled());
    core_.count_sent(packet.size(), 0, true);
    ++core_.flow().outstanding_acks;
    core_.send(packet);
    start_sent_ = true;
    // What the host chose before the start, the peer learns after it.
    if (core_.paused() || core_.flow().limit_bps != 0) core_.send_option();
}

void sender::on_ack() {
    TARQ_CHECK_ON(core_.executor());
    if (core_.flow().outstanding_acks <= 0) return;
    // A later pump step, posted for an earlier acknowledgement, must not
    // send the data of a file whose header is not answered yet.
    if (answer_pending_ && acks_before_answer_-- <= 0) answer_pending_ = false;
    if (ft_impl::on_ack(core_.flow(), core_.wire_meter(), core_.meter_lock()))
        core_.post([this] { pump_step(); });
}

void sender::pump_step() {
    TARQ_CHECK_ON(core_.executor());
    if (send_pump()) core_.post([this] { pump_step(); });
}

bool sender::pace_step() {
    pace_hooks hooks;
    hooks.sleep = [](int64_t ms) {
        // Only without the timed pacing: the executor's thread waits.
        if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    };
    hooks.resume_after = [this](int64_t delay_ms, int64_t start) {
        tarq::fut<int> due;
        tarq::timer_future(due, tarq::relative_time() + delay_ms, nullptr);
        core_.then(due, [this, start](tarq::fut<int>) {
            end_pacing_wait(core_.flow(), core_.wire_meter(), core_.meter_lock(), start);
            pump_step();
        });
    };
    return pace(core_.flow(), core_.wire_meter(), core_.meter_lock(), hooks);
}

bool sender::send_pump() {
    TARQ_CHECK_ON(core_.executor());
    if (core_.paused() || core_.cancelled() || answer_pending_) return false;
    if (core_.flow().window < 0 && core_.flow().outstanding_acks > 0) return false;
    if (flags::improve_bps_handling.enabled()) {
        if (core_.finished() || core_.flow().pacing_wait || pace_step()) return false;
    } else {
        (void)pace_step();
    }
    if (queued_.empty() && !fill_queue()) return false;
    if (!queued_.empty()) return send_queued();
    return next_item();
}

bool sender::next_item() {
    crc_ = 0;
    file_size_ = 0;
    bytes_read_ = 0;
    if (items_.empty()) {
        core_.ack_abort(reason_eot);
        return false;
    }
    std::string item = std::move(items_.front());
    items_.pop_front();
    core_.file_hash().reset();
    uint64_t size = 0;
    int32_t kind = 0;
    std::string path;
    read_item(std::move(item), size, kind, path);
    if (kind == item_base_folder) {
        base_folder_ = path;
        return true;
    }
    // Only a link needs the second look, which follows it.
    struct stat own {};
    struct stat info {};
    const bool seen = ::lstat(path.c_str(), &own) == 0;
    if (seen && !S_ISLNK(own.st_mode)) {
        info = own;
    } else if (::stat(path.c_str(), &info) != 0) {
        TARQ_LOG(ft_log, "%1%failed to get meta data %2% - ignoring", core_.log_prefix(), path);
        return true;
    }
    const uint64_t now_size = static_cast<uint64_t>(info.st_size);
    if (now_size != size) {
        TARQ_LOG(ft_log, "%1%file size %2% is different !!", core_.log_prefix(), path);
        size = now_size;
    }
    file_size_ = size;
    const bool is_file = kind == item_file;
    if (is_file) {
        std::string error;
        // A listed link is sent as its target's content, read from the
        // target itself: the open refuses a link in the last step.
        std::string source = path;
        if (seen && S_ISLNK(own.st_mode) && !ft_misc::real_path(path, source)) {
            TARQ_LOG(ft_log, "%1%link %2% leads nowhere - skipped", core_.log_prefix(), path);
            core_.progress().done += size;
            return true;
        }
        if (!send_file_.open(source, ft::file_read, &error)) {
            send_file_.close();
            if (S_ISLNK(own.st_mode)) {
                TARQ_LOG(ft_log, "%1%link %2% not readable (%3%) - skipped", core_.log_prefix(),
                         path, error);
                core_.progress().done += size;
                return true;
            }
            if (core_.type() == synchronisation) {
                TARQ_LOG(ft_log, "%1%sync ignoring", core_.log_prefix());
                core_.progress().done += size;
                return true;
            }
            core_.ack_abort(reason_cannot_read_file);
            return false;
        }
    }
    TARQ_LOG(ft_log, "%1%Started sending file %2%", core_.log_prefix(), path);
    core_.set_text("progress.file", path);
    std::size_t skip = base_folder_.size();
    if (base_folder_.empty() || base_folder_.back() != '/') ++skip;
    const std::string relative = path.size() > skip ? path.substr(skip) : std::string();
    std::optional<sync_header_fields> sync;
    if (core_.type() == synchronisation)
        sync = sync_header_fields{S_ISDIR(info.st_mode), info.st_ctime, info.st_mtime};
    if (!flags::improve_bps_handling.enabled()) (void)pace_step();
    const netbuf header =
        make_file_header(core_.id(), sync, size, is_file,
                         to_wire_path(relative, core_.session().capabilities().has_rpc_v2));
    const auto length = static_cast<int64_t>(header.size());
    core_.count_sent(header.size(), 0, true);
    if (!core_.send(header)) return false;
    flow_control& flow = core_.flow();
    flow.window -= length;
    flow.ack_threshold -= length;
    ++flow.outstanding_acks;
    if (!is_file) return true;
    if (core_.type() != plain_transfer) {
        // No data before the receiver's answer (0, 20 or 21 and 20 or 0),
        // which comes after the acknowledgements still owed for earlier data.
        answer_pending_ = true;
        acks_before_answer_ = flow.outstanding_acks - 1;
        core_.publish_done();
        return false;
    }
    return true;
}

bool sender::read_piece(netbuf& raw, std::size_t bytes, std::size_t chunk) {
    while (raw.size() < bytes) {
        netbuf piece;
        std::size_t n = 0;
        try {
            n = send_file_.read(piece, chunk);
        } catch (const tarq::exception& e) {
            // Sending what was read would end the file short at the peer.
            TARQ_LOG(ft_log, "%1%read failed: %2%", core_.log_prefix(), e.what());
            send_file_.close();
            core_.ack_abort(reason_cannot_read_file);
            return false;
        }
        crc_ = crc32_update(crc_, piece);
        core_.file_hash().update(piece);
        bytes_read_ += n;
        raw.splice_back(piece);
        if (n < chunk) {
            send_file_.close();
            if (bytes_read_ != file_size_)
                TARQ_LOG(ft_log, "%1%failed - read size smaller !!!", core_.log_prefix());
            break;
        }
    }
    return true;
}

bool sender::fill_queue() {
    const bool compress = core_.session().capabilities().zip && deflater_;
    if (!compress) return !send_file_.is_open() || read_raw();
    // One batch is read while the one before deflates.
    while (deflater_->started() < batches_in_flight && send_file_.is_open())
        if (!read_batch()) return false;
    if (deflater_->started() > 0) take_batch();
    return true;
}

std::size_t sender::read_chunk() const {
    return static_cast<std::size_t>(std::max<int64_t>(core_.flow().chunk_size, min_chunk));
}

bool sender::read_raw() {
    // Without compression a packet is one read.
    queued_data entry;
    if (!read_piece(entry.raw, read_chunk(), read_chunk())) return false;
    entry.payload = entry.raw;
    entry.ends_file = !send_file_.is_open();
    entry.crc = crc_;
    queued_.push_back(std::move(entry));
    return true;
}

bool sender::read_batch() {
    const std::size_t chunk = read_chunk();
    // One piece per CPU, deflated side by side. Not tied to the window: data
    // that deflates well is tiny on the wire, so its window stays small while
    // the deflater is what limits it; the pieces still go one packet per step.
    const std::size_t count = tarq::parallel_width();
    std::vector<block_deflater::piece> pieces;
    std::vector<queued_data> entries;
    while (pieces.size() < count && send_file_.is_open()) {
        block_deflater::piece piece;
        if (!read_piece(piece.raw, deflated_piece_bytes, chunk)) return false;
        entries.push_back({netbuf(), netbuf(), false, !send_file_.is_open(), crc_});
        pieces.push_back(std::move(piece));
    }
    deflater_->start(std::move(pieces));
    deflating_.push_back(std::move(entries));
    return true;
}

void sender::take_batch() {
    const auto queue = [this](block_deflater::result r) {
        std::vector<queued_data> entries = std::move(deflating_.front());
        deflating_.pop_front();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            block_deflater::piece& p = r.pieces[i];
            entries[i].compressed = r.deflated && p.compressed;
            entries[i].payload = entries[i].compressed ? std::move(p.payload) : p.raw;
            entries[i].raw = std::move(p.raw);
            queued_.push_back(std::move(entries[i]));
        }
    };
    block_deflater::result r = deflater_->take();
    const bool deflated = r.deflated;
    queue(std::move(r));
    if (deflated) return;
    // The stream is unusable now: what is read ahead, and later data, goes raw, tagged so.
    TARQ_LOG(ft_log, "%1%zip failed", core_.log_prefix());
    while (deflater_->started() > 0)
        queue(deflater_->take());
    deflater_.reset();
}

bool sender::send_queued() {
    queued_data next = std::move(queued_.front());
    queued_.pop_front();
    const bool zip = core_.session().capabilities().zip;
    core_.progress().done += next.raw.size();
    // Without the hash in each file's event, one "finish" comes at the end of the list.
    if (next.ends_file && flags::hash_in_finish_event.enabled())
        core_.update_status("finish", status_detailed, false);
    data_fields fields;
    fields.payload = std::move(next.payload);
    fields.compressed = next.compressed;
    fields.uncompressed_length = static_cast<int32_t>(next.raw.size());
    netbuf packet = make_data_fields(fields, next.crc, sequence_++, zip);
    // Whether to ask for an acknowledgement is decided on the length before
    // the request bool and the trailer, as the peer's sender does.
    const auto so_far = static_cast<int64_t>(packet.size());
    flow_control& flow = core_.flow();
    fields.ack_request = flow.ack_threshold > 0 && flow.ack_threshold <= so_far;
    finish_data(packet, core_.id(), fields.ack_request);
    core_.publish_done();
    const auto full = static_cast<int64_t>(packet.size());
    if (!fields.ack_request && flow.ack_threshold > 0 && flow.ack_threshold <= full)
        flow.ack_threshold = 1;
    else
        flow.ack_threshold -= full;
    flow.window -= full;
    if (fields.ack_request) ++flow.outstanding_acks;
    const std::size_t saved =
        next.raw.size() > fields.payload.size() ? next.raw.size() - fields.payload.size() : 0;
    if (!flags::improve_bps_handling.enabled()) (void)pace_step();
    core_.count_sent(packet.size(), saved, fields.ack_request);
    return core_.send(packet);
}

} // namespace ft_impl
