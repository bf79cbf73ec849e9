#include "ft_engine/sync/folder_records.h"

#include <sys/stat.h>

#include <utility>

#include "foundation/base/exception.h"
#include "foundation/io/packet.h"
#include "foundation/log/log.h"

namespace ft_sync {

folder_records::~folder_records() {
    try {
        write();
    } catch (...) {
        // Only an allocation can fail here; the records are lost as in a crash.
        tarq::log_dropped("transfer_impl", "sync records not written at the end");
    }
}

namespace {

bool same_folder(const ft::dir_ref& a, const ft::dir_ref& b) {
    if (a == b) return true;
    struct stat sa {};
    struct stat sb {};
    return a && b && ::fstat(a->get(), &sa) == 0 && ::fstat(b->get(), &sb) == 0 &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

} // namespace

bool folder_records::holds_folder_of(const ft::at_path& target) const {
    // The same folder too, not only its name: one swapped in under the same
    // name holds other files.
    return record_.path == target.sibling(record_file_name).path &&
           same_folder(record_.dir, target.dir);
}

void folder_records::add(const ft::at_path& target, const netbuf& header) {
    if (!holds_folder_of(target)) {
        write();
        record_ = target.sibling(record_file_name);
        struct stat st {};
        written_bytes_ =
            record_.stat(st) && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
        written_names_.clear();
        added_bytes_ = 0;
        try {
            for (auto& entry : read_sync_file(record_))
                written_names_.insert(entry.first);
        } catch (const tarq::exception&) {
            // Damaged: each kept name counts as new, the room over-counted.
        }
    }
    if (!written_names_.count(target.name) && !kept_.count(target.name)) {
        netbuf entry;
        netbuf_packet::push_string(entry, target.name);
        netbuf_packet::push_netbuf(entry, header);
        added_bytes_ += entry.size();
    }
    kept_[target.name] = header;
}

uint64_t folder_records::room_needed(uint64_t block) const {
    if (kept_.empty() || block == 0) return 0;
    const auto whole_blocks = [block](uint64_t bytes) {
        return (bytes + block - 1) / block * block;
    };
    return whole_blocks(written_bytes_ + added_bytes_) - whole_blocks(written_bytes_);
}

const netbuf* folder_records::find(const ft::at_path& target) const {
    if (!holds_folder_of(target)) return nullptr;
    const auto it = kept_.find(target.name);
    return it == kept_.end() ? nullptr : &it->second;
}

void folder_records::write() {
    if (kept_.empty()) return;
    // The next record, even in this folder, starts from the file as written.
    write_records(std::exchange(record_, {}), std::exchange(kept_, {}));
}

} // namespace ft_sync
