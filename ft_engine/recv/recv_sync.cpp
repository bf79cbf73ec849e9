// The receiving side of a synchronisation: a file equal to the sender's is
// skipped, one unchanged here is overwritten, one changed here is kept under
// a new name first; every file placed gets the sender's modification time and
// its record in ".file.sync.dat", written once the folder's files are done
// (folder_records).
#include "foundation/base/mutex.h"
#include "foundation/log/log.h"
#include "ft_engine/files/file.h"
#include "ft_engine/files/move_ops.h"
#include "ft_engine/packets/reason_codes.h"
#include "ft_engine/recv/receiver.h"
#include "ft_engine/sync/sync_records.h"
#include "ft_engine/transfer/transfer_core.h"

namespace ft_impl {

namespace {
constexpr tarq::log_ctx ft_log("ft");
}

bool receiver::skip_synchronised_file(const netbuf& remaining, bool& compare_whole) {
    file_.sync_rows = remaining;
    const std::string target = target_path();
    const uint64_t before = core_.progress().done;
    bool same_kind_and_size = false;
    // The look that resolved the target a moment ago tells what is there.
    const ft_sync::sync_status status = ft_sync::check_sync_file_status(
        file_.target, file_.found, file_.sync_rows, same_kind_and_size, core_.progress().done,
        sync_records_.find(file_.target));
    compare_whole = same_kind_and_size;
    if (status != ft_sync::same_file) return false;
    TARQ_LOG(ft_log, "%1%Skip %2%", core_.log_prefix(), target);
    sync_records_.add(file_.target, file_.sync_rows);
    // Data for this file, should any come, is only acknowledged.
    awaiting_digest_ = true;
    core_.ack_abort(reason_skip_file);
    core_.count_uncompressed(core_.progress().done - before);
    core_.publish_done();
    return true;
}

bool receiver::place_synchronised_file() {
    const std::string target = target_path();
    // Nothing was there at the header: the rename, which never replaces, finds
    // out whether that still holds. Only a file that came meanwhile needs the
    // look below.
    if (file_.found.st_mode == 0) {
        try {
            file_.part_place().move_to(file_.target);
            TARQ_LOG(ft_log, "%1%fixing file - CheckSyncFileStatus %2%", core_.log_prefix(),
                     static_cast<int>(ft_sync::unchanged_here));
            restore_time_and_keep_record();
            return true;
        } catch (const tarq::exception&) {
            // Taken meanwhile, or the part file cannot go: decided as below.
        }
    }
    bool same_kind_and_size = false;
    uint64_t not_counted = 0; // the file's bytes were counted as they came
    const ft_sync::sync_status status =
        ft_sync::check_sync_file_status(file_.target, file_.sync_rows, same_kind_and_size,
                                        not_counted, sync_records_.find(file_.target));
    TARQ_LOG(ft_log, "%1%fixing file - CheckSyncFileStatus %2%", core_.log_prefix(),
             static_cast<int>(status));
    std::string saved_as; // where the file changed here went
    if (status == ft_sync::changed_here && !backup_target(file_.target, &saved_as)) {
        TARQ_LOG(ft_log, "%1%Failed to backup file %2%", core_.log_prefix(), target);
        return false;
    }
    if (!ft_misc::move_part_file(file_.target, file_.part_place())) {
        TARQ_LOG(ft_log, "%1%Failed to move file %2%", core_.log_prefix(), target);
        return false;
    }
    restore_time_and_keep_record();
    return true;
}

void receiver::restore_time_and_keep_record() {
    // The file is in place whatever its time: a header without the time
    // (or a file system that refuses it) leaves the time of its arrival.
    if (!ft_sync::restore_mtime(file_.target, file_.sync_rows))
        TARQ_LOG(ft_log, "%1%cannot restore the time of %2%", core_.log_prefix(), target_path());
    sync_records_.add(file_.target, file_.sync_rows);
}

void receiver::mark_same() {
    if (!file_.part.is_open() || core_.type() != synchronisation) return;
    TARQ_LOG(ft_log, "%1%Files same - marking it so", core_.log_prefix());
    file_.part.close();
    try {
        ft::file::remove_if_unlocked(file_.part_place());
    } catch (const tarq::exception&) {
        // Held by another transfer of this process, or already gone: that
        // holder owns it now, and the target is the sender's file already.
    }
    if (ft_sync::restore_mtime(file_.target, file_.sync_rows))
        sync_records_.add(file_.target, file_.sync_rows);
}

} // namespace ft_impl
