#include "ft_engine/sync/sync_records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "foundation/base/exception.h"
#include "foundation/base/mutex.h"
#include "foundation/fs/file_access.h"
#include "foundation/fs/file_system.h"
#include "foundation/io/packet.h"
#include "foundation/log/log.h"
#include "ft_engine/engine_flags.h"
#include "ft_engine/files/at_path.h"
#include "ft_engine/files/file.h"
#include "ft_engine/files/move_ops.h"
#include "ft_engine/files/path_ops.h"
#include "ft_engine/packets/transfer_packets.h"

namespace ft_sync {

namespace {

constexpr std::size_t record_read_block = 8192;
constexpr tarq::log_ctx sync_log("transfer_impl");

struct path_cache {
    tarq::rec_mutex mutex;
    std::string target, record; // under mutex
};

path_cache& cache() {
    static path_cache* c = new path_cache; // outlives every transfer thread
    return *c;
}

// The records of an open record file, from its start.
record_map read_records(ft::file& f) {
    netbuf content;
    f.seek(0);
    while (f.read(content, record_read_block) != 0) {
    }
    return decode_records(std::move(content));
}

ft::at_path record_beside(const ft::at_path& target) {
    return target.sibling(record_file_name);
}

// A synchronisation header or record: size and the sync rows, all required.
struct sync_fields {
    uint64_t size;
    ft_impl::sync_header_fields sync;
};
sync_fields read_header(const netbuf& header) {
    const ft_impl::remaining_header h = ft_impl::read_remaining_header(header);
    if (!h.sync) tarq::raise_error_in("read_header");
    return {h.size, *h.sync};
}

} // namespace

std::string sync_file_path(const std::string& target_path) {
    path_cache& c = cache();
    tarq::lock_guard lock(c.mutex);
    if (c.record.empty() || c.target != target_path) {
        c.record = ft_misc::dir_name(target_path) + "/" + record_file_name;
        c.target = target_path;
    }
    return c.record;
}

netbuf encode_records(const record_map& records) {
    netbuf out;
    for (const auto& [name, record] : records) {
        netbuf_packet::push_string(out, name);
        netbuf_packet::push_netbuf(out, record);
    }
    // Written 32 bits wide and read back 64 bits wide, as the codec allows.
    netbuf_packet::push_uint32(out, static_cast<uint32_t>(records.size()));
    return out;
}

record_map decode_records(netbuf content) {
    record_map records;
    // No records written yet; only a hold of a new record file leaves this.
    if (content.empty()) return records;
    uint64_t count = 0;
    netbuf_packet::pop_ulong(content, count);
    // Each entry consumes bytes or raises, so a forged count ends at the data's end.
    for (uint64_t i = 0; i < count; ++i) {
        netbuf record;
        std::string name;
        netbuf_packet::pop_netbuf(content, record);
        netbuf_packet::pop_string(content, name);
        records.emplace(std::move(name), std::move(record));
    }
    return records;
}

record_map read_sync_file(const std::string& record_path) {
    return read_sync_file(ft::place_of(record_path));
}

record_map read_sync_file(const ft::at_path& record) {
    ft::file f;
    if (!f.open(record, ft::file_read)) return {};
    return read_records(f);
}

netbuf get_record(const std::string& target_path) {
    return get_record(ft::place_of(target_path));
}

netbuf get_record(const ft::at_path& target) {
    try {
        const record_map records = read_sync_file(record_beside(target));
        const auto it = records.find(target.name);
        if (it != records.end()) return it->second;
    } catch (...) {
        tarq::log_dropped("transfer_impl", "an unreadable record file counts as no record");
    }
    return netbuf();
}

sync_status check_sync_file_status(const std::string& target_path, const netbuf& header,
                                   bool& same_kind_and_size, uint64_t& done_bytes) {
    return check_sync_file_status(ft::place_of(target_path), header, same_kind_and_size,
                                  done_bytes);
}

sync_status check_sync_file_status(const ft::at_path& target, const netbuf& header,
                                   bool& same_kind_and_size, uint64_t& done_bytes,
                                   const netbuf* kept) {
    struct stat local {};
    if (!target.stat(local)) local.st_mode = 0;
    return check_sync_file_status(target, local, header, same_kind_and_size, done_bytes, kept);
}

sync_status check_sync_file_status(const ft::at_path& target, const struct stat& local,
                                   const netbuf& header, bool& same_kind_and_size,
                                   uint64_t& done_bytes, const netbuf* kept) {
    if (local.st_mode == 0) return unchanged_here;
    try {
        same_kind_and_size = false;
        const bool local_folder = S_ISDIR(local.st_mode);
        const auto local_size = static_cast<uint64_t>(local.st_size);
        const int64_t local_mtime = local.st_mtime;

        const sync_fields h = read_header(header);
        if (h.size == local_size && h.sync.is_folder == local_folder) {
            same_kind_and_size = true;
            if (h.sync.modification_time == local_mtime) {
                done_bytes += local_size;
                return same_file;
            }
        }
        const netbuf stored = kept ? *kept : get_record(target);
        if (stored.empty()) return changed_here;
        const sync_fields r = read_header(stored);
        // Only a record without a change time vouches for the local file;
        // anything else keeps a copy of it before it is overwritten.
        return r.size == local_size && r.sync.is_folder == local_folder &&
                       r.sync.modification_time == local_mtime && r.sync.change_time == 0
                   ? unchanged_here
                   : changed_here;
    } catch (...) {
        // A header or record without its fields says nothing about the local
        // file: it may have changed here, so a copy is kept before it goes.
        return changed_here;
    }
}

void write_record(const std::string& target_path, const netbuf& header) {
    write_record(ft::place_of(target_path), header);
}

void write_record(const ft::at_path& target, const netbuf& header) {
    write_records(record_beside(target), record_map{{target.name, header}});
}

void write_records(const ft::at_path& record, const record_map& updates) {
    if (updates.empty()) return;
    try {
        // Held for appending, which keeps the content: the hold keeps other
        // writers out while the records are read (through the hold itself,
        // since the registry refuses a second open) and the new ones written.
        // It is let go just before the rename: closing the last descriptor of
        // the file the rename replaced frees it there and then, some
        // milliseconds per file on a journalled file system. Writers of this
        // process stay apart up to the rename through the lock below.
        static std::mutex writers;
        const std::lock_guard<std::mutex> one_writer(writers);
        ft::file hold;
        if (!hold.open(record, ft::file_append)) return;
        record_map records = read_records(hold);
        bool changed = false;
        for (const auto& [name, header] : updates) {
            netbuf& stored = records[name];
            // A file found the same keeps its record: nothing to rewrite.
            if (stored.size() == header.size() && stored.to_string() == header.to_string())
                continue;
            stored = header;
            changed = true;
        }
        if (!changed) return;
        const std::string content = encode_records(records).to_string();
        hold.close();
        // Not flushed to disk: a flush would cost a disk round trip per
        // rewrite, and records lost in a power failure only make the next
        // synchronisation keep copies of the files it replaces.
        tarq::replace_file_at(record.dir_fd(), record.name, record.path, content,
                              tarq::flush_to_disk::no);
    } catch (const tarq::exception& e) {
        for (const auto& [name, header] : updates)
            TARQ_LOG(sync_log, "cannot write sync for %2% (%1%)", e.what(),
                     record.sibling(name).path);
    }
}

void remove_stale_temps(const ft::at_path& beside) {
    // Listed and removed through the folder's descriptor: the folder checked
    // when the target was resolved is the one cleaned, even if its path now
    // leads elsewhere.
    const int folder = beside.dir_fd();
    if (folder < 0) return;
    // The form replace_file gives its temporary file beside the record file.
    const std::string stem = std::string(".") + record_file_name + ".";
    constexpr std::string_view temp_end = ".tmp";
    for (const std::string& name : ft_misc::names_in(beside.dir)) {
        if (name.compare(0, stem.size(), stem) != 0 ||
            name.size() < stem.size() + temp_end.size() ||
            name.compare(name.size() - temp_end.size(), temp_end.size(), temp_end) != 0)
            continue;
        char* end = nullptr;
        const long pid = std::strtol(name.c_str() + stem.size(), &end, 10);
        if (pid <= 0 || *end != '-') continue;
        // A running writer's file is its own; only a gone one's is stale.
        if (pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)
            continue;
        struct stat st;
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        TARQ_LOG(sync_log, "removing stale %1%", beside.sibling(name).path);
        ::unlinkat(folder, name.c_str(), 0);
    }
}

bool restore_mtime(const ft::at_path& target, const netbuf& header) {
    try {
        const sync_fields h = read_header(header);
        if (!target.dir) return false;
        tarq::report_file_access(target.path, tarq::file_access::attributes);
        // The access time stays as it is; a missing target fails the call itself.
        const struct timespec times[2] = {{0, UTIME_OMIT},
                                          {static_cast<time_t>(h.sync.modification_time), 0}};
        return ::utimensat(target.dir_fd(), target.name.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
    } catch (...) {
        return false;
    }
}

bool restore_mtime(const std::string& target_path, const netbuf& header) {
    return restore_mtime(ft::place_of(target_path), header);
}

} // namespace ft_sync
