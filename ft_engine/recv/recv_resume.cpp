// Resuming a partly received file: the receiver asks for the MD5 of the
// prefix its part file holds (reason 21), the sender answers with a digest
// reply (send/send_resume.cpp), and the receiver continues from its part
// file's end (reason 20 with an offset) or starts over (reason 0). The same
// exchange without an offset compares a whole synchronised file.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "foundation/base/exception.h"
#include "foundation/base/mutex.h"
#include "foundation/io/packet.h"
#include "foundation/log/log.h"
#include "foundation/task/sequence_checker.h"
#include "ft_engine/packets/reason_codes.h"
#include "ft_engine/packets/transfer_packets.h"
#include "ft_engine/recv/receiver.h"
#include "ft_engine/resume/file_digest.h"
#include "ft_engine/transfer/transfer_core.h"

namespace ft_impl {

namespace {
constexpr tarq::log_ctx ft_log("ft");
}

bool receiver::open_part_for_resume() {
    held_data_.clear();
    const ft::at_path part = file_.part_place();
    struct stat info {};
    if (!part.stat(info)) return false;
    if (!S_ISREG(info.st_mode)) {
        // A link (or anything else) at the part file's name would make every
        // later exclusive create fail: the name goes, never what it points at.
        TARQ_LOG(ft_log, "%1%part file %2% is not a file", core_.log_prefix(), part.path);
        if (!(S_ISDIR(info.st_mode) ? part.remove_folder() : part.unlink()))
            TARQ_LOG(ft_log, "%1%cannot remove %2%: %3%", core_.log_prefix(), part.path,
                     tarq::errno_text(errno));
        return false;
    }
    std::string error;
    if (!file_.part.open(part, ft::file_append, &error)) {
        TARQ_LOG(ft_log, "%1%cannot resume %2%: %3%", core_.log_prefix(), part.path, error);
        return false;
    }
    // Another name of the same file (a hard link planted as the part file)
    // would be written through: such a part file is dropped, never reused.
    struct stat opened {};
    const bool shared = ::fstat(file_.part.descriptor(), &opened) != 0 || opened.st_nlink > 1;
    if (shared) TARQ_LOG(ft_log, "%1%part file %2% has other links", core_.log_prefix(), part.path);
    if (shared || file_.part.size() == 0) {
        if (!shared) TARQ_LOG(ft_log, "%1%Ignore old part file", core_.log_prefix());
        file_.part.close();
        // Part files are created only under a fresh name.
        try {
            ft::file::remove_if_unlocked(part);
        } catch (const tarq::exception&) {
        }
        return false;
    }
    TARQ_LOG(ft_log, "%1%Requesting md5 of size %2%", core_.log_prefix(), file_.part.size());
    return true;
}

void receiver::request_digest(bool resume) {
    awaiting_digest_ = true;
    digest_with_size_ = resume;
    if (!resume) {
        core_.ack_abort(reason_get_md5);
        return;
    }
    netbuf payload;
    netbuf_packet::push_ulong(payload, file_.part.size());
    core_.ack_abort(reason_get_md5, &payload);
}

void receiver::on_md5_reply(netbuf& packet) {
    const std::string digest = read_digest_reply(packet);
    awaiting_digest_ = false;
    netbuf held;
    held.swap(held_data_);
    bool match = false;
    uint64_t compared_size = 0;
    if (digest_with_size_) {
        // The part file is held for appending: compared through that handle.
        if (file_.part.is_open()) {
            match = digest_matches(file_.part.descriptor(), held, digest);
            compared_size = file_.part.size();
        }
    } else {
        ft::file target;
        if (target.open(file_.target, ft::file_read)) {
            match = digest_matches(target.descriptor(), held, digest);
            compared_size = target.size();
        }
    }
    TARQ_LOG(ft_log, "%1%md5 check returned %2% - continue %3%", core_.log_prefix(), match,
             digest_with_size_);
    if (!match) {
        if (digest_with_size_ && file_.part.is_open()) {
            // Start over: what arrived meanwhile is the file's beginning.
            if (::ftruncate(file_.part.descriptor(), 0) != 0) {
                TARQ_LOG(ft_log, "%1%cannot empty %2%", core_.log_prefix(), file_.part.path());
                core_.ack_abort(reason_cannot_write_file);
                return;
            }
            if (!held.empty() && !write_data(held)) return;
        }
        core_.ack_abort(reason_ok);
        return;
    }
    core_.count_uncompressed(compared_size);
    core_.progress().done += compared_size;
    if (!digest_with_size_) {
        mark_same();
        core_.ack_abort(reason_skip_file);
    } else {
        const netbuf rest = held_beyond(held, compared_size);
        if (!rest.empty() && !write_data(rest)) return;
        netbuf offset;
        netbuf_packet::push_ulong(offset, file_.part.size());
        core_.ack_abort(reason_skip_file, &offset);
    }
    core_.publish_done();
}

} // namespace ft_impl
