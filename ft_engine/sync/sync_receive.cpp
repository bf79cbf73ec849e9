// The receiving side of a synchronisation: a file equal to the sender's is
// skipped, one unchanged here is overwritten, one changed here is kept under
// a new name first; every file placed gets the sender's modification time and
// its record in ".file.sync.dat".
#include "foundation/base/mutex.h"
#include "foundation/log/log.h"
#include "ft_engine/files/file.h"
#include "ft_engine/files/move_ops.h"
#include "ft_engine/packets/reason_codes.h"
#include "ft_engine/sync/sync_records.h"
#include "ft_engine/transfer/transfer_impl.h"

namespace ft_impl {

namespace {
constexpr tarq::log_ctx ft_log("ft");
}

bool transfer_impl::skip_synchronised_file(const netbuf& remaining, bool& compare_whole) {
    sync_header_ = remaining;
    const std::string target = target_path();
    const uint64_t before = progress_.done;
    bool same_kind_and_size = false;
    const ft_sync::sync_status status =
        ft_sync::check_sync_file_status(target_, sync_header_, same_kind_and_size, progress_.done);
    compare_whole = same_kind_and_size;
    if (status != ft_sync::same_file) return false;
    TARQ_LOG(ft_log, "%1%Skip %2%", log_prefix_, target);
    ft_sync::write_record(target_, sync_header_);
    // Data for this file, should any come, is only acknowledged.
    awaiting_digest_ = true;
    ack_abort(reason_skip_file);
    {
        tarq::lock_guard g(lock_);
        uncompressed_meter_.add_sample(progress_.done - before);
    }
    publish_done();
    return true;
}

int transfer_impl::place_synchronised_file() {
    const std::string target = target_path();
    bool same_kind_and_size = false;
    uint64_t not_counted = 0; // the file's bytes were counted as they came
    const ft_sync::sync_status status =
        ft_sync::check_sync_file_status(target_, sync_header_, same_kind_and_size, not_counted);
    TARQ_LOG(ft_log, "%1%fixing file - CheckSyncFileStatus %2%", log_prefix_,
             static_cast<int>(status));
    if (status == ft_sync::changed_here && !backup_target(target_, &saved_as_path_)) {
        TARQ_LOG(ft_log, "%1%Failed to backup file %2%", log_prefix_, target);
        return -1;
    }
    if (!ft_misc::move_part_file(target_, part_place())) {
        TARQ_LOG(ft_log, "%1%Failed to move file %2%", log_prefix_, target);
        return -1;
    }
    // The file is in place whatever its time: a header without the time
    // (or a file system that refuses it) leaves the time of its arrival.
    if (!ft_sync::restore_mtime(target_, sync_header_))
        TARQ_LOG(ft_log, "%1%cannot restore the time of %2%", log_prefix_, target);
    ft_sync::write_record(target_, sync_header_);
    return status;
}

void transfer_impl::mark_same() {
    if (!recv_file_.is_open() || type_ != synchronisation) return;
    TARQ_LOG(ft_log, "%1%Files same - marking it so", log_prefix_);
    recv_file_.close();
    try {
        ft::file::remove_if_unlocked(part_place());
    } catch (const tarq::exception&) {
        // Held by another transfer of this process, or already gone: that
        // holder owns it now, and the target is the sender's file already.
    }
    if (ft_sync::restore_mtime(target_, sync_header_)) ft_sync::write_record(target_, sync_header_);
}

} // namespace ft_impl
