// The sender's half of a resumption: the receiver names how much of a file it
// holds (reason 20 with an offset, or none for all of it) or asks for the MD5
// of a prefix (reason 21), which a digest reply answers.
#include <algorithm>
#include <climits>

#include "foundation/base/mutex.h"
#include "foundation/log/log.h"
#include "foundation/task/sequence_checker.h"
#include "ft_engine/flow/rate_meter.h"
#include "ft_engine/packets/reason_codes.h"
#include "ft_engine/packets/transfer_packets.h"
#include "ft_engine/resume/file_digest.h"
#include "ft_engine/send/sender.h"
#include "ft_engine/transfer/transfer_core.h"

namespace ft_impl {

namespace {

constexpr tarq::log_ctx ft_log("ft");
// A reason 20 without its length.
constexpr uint64_t whole_file = UINT64_MAX;

} // namespace

void sender::on_resume_offset(uint64_t offset) {
    TARQ_CHECK_ON(core_.executor());
    TARQ_LOG(ft_log, "%1%file already copied tils %2%", core_.log_prefix(),
             static_cast<int64_t>(offset));
    if (!send_file_.is_open()) return;
    const uint64_t position = send_file_.position(), size = send_file_.size();
    if (offset == whole_file) {
        send_file_.close();
        offset = size;
    } else {
        // The receiver names the offset: never beyond the file.
        offset = std::min(offset, size);
        if (position < offset) send_file_.seek(offset);
    }
    if (offset < position) {
        // The file goes on from where it is; the progress goes back.
        core_.progress().done -= std::min(core_.progress().done, position - offset);
        return;
    }
    core_.progress().done += offset - position;
    bytes_read_ += offset - position; // the file's size is then read in full
    tarq::lock_guard g(core_.meter_lock());
    core_.uncompressed_meter().add(offset - position, false);
}

void sender::on_md5_request(uint64_t length) {
    TARQ_CHECK_ON(core_.executor());
    TARQ_LOG(ft_log, "%1%calc file md5 %2%", core_.log_prefix(), static_cast<int64_t>(length));
    if (!send_file_.is_open()) {
        core_.ack_abort(reason_invalid_message);
        return;
    }
    // Read through the handle that holds the read lock; the position stays.
    const std::string digest = md5_of_range(send_file_.descriptor(), send_file_.position(), length);
    const netbuf reply = make_digest_reply(core_.id(), length, digest);
    // No acknowledgement follows: the receiver answers with 20 or 0.
    core_.count_sent(reply.size(), 0, false);
    core_.send(reply);
}

} // namespace ft_impl
