// ft_sync: the ".file.sync.dat" records of a synchronisation. Each folder that
// receives files keeps one record file: per file name, the header the sender
// described it with (folder flag, change time, modification time, size). The
// next synchronisation compares header, file and record to skip, overwrite or
// back up the file. Runs on the receiving transfer's executor.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <string>

#include "foundation/io/netbuf.h"

namespace ft {
struct at_path;
}

namespace ft_sync {

inline constexpr const char* record_file_name = ".file.sync.dat";

// File name -> record, in ascending byte order of the name.
using record_map = std::map<std::string, netbuf>;

// The record file of the folder that holds target_path. The last answer is
// cached: a transfer asks for the files of one folder in a row.
std::string sync_file_path(const std::string& target_path);

// An absent record file, or one held or locked by another writer, reads as
// empty; a damaged one raises the codec's exception.
record_map read_sync_file(const std::string& record_path);
record_map read_sync_file(const ft::at_path& record);

// The whole record file: the entries in order, the count last.
netbuf encode_records(const record_map& records);
// The reverse; a name that occurs twice keeps its first-read record.
record_map decode_records(netbuf content);

// The record stored for target_path; empty when there is none or on any failure.
netbuf get_record(const std::string& target_path);
netbuf get_record(const ft::at_path& target);

enum sync_status : int {
    same_file = 0,      // skip it
    unchanged_here = 1, // or absent: overwrite it
    changed_here = 2,   // or ambiguous: keep a copy first
};
// same_kind_and_size: the header's size and folder flag equal the local
// file's (a whole-file digest then decides). A skipped file's size is added to
// done_bytes. Never raises.
sync_status check_sync_file_status(const std::string& target_path, const netbuf& header,
                                   bool& same_kind_and_size, uint64_t& done_bytes);
// The same through the target's folder descriptor (the record file beside it,
// too). kept, when given, is target's record not yet written (folder_records),
// which stands in for the record file's.
sync_status check_sync_file_status(const ft::at_path& target, const netbuf& header,
                                   bool& same_kind_and_size, uint64_t& done_bytes,
                                   const netbuf* kept = nullptr);
// The same for a target already looked at: local is what an fstatat without
// following a link found there, st_mode 0 for nothing.
sync_status check_sync_file_status(const ft::at_path& target, const struct stat& local,
                                   const netbuf& header, bool& same_kind_and_size,
                                   uint64_t& done_bytes, const netbuf* kept = nullptr);

// Stores header as the record of target_path. The record file is held for
// writing while it is read and replaced whole, so that a concurrent writer's
// update is not lost and a crash leaves the old records; a record file that
// cannot be read is left as it is. Failures are logged, never raised.
void write_record(const std::string& target_path, const netbuf& header);
void write_record(const ft::at_path& target, const netbuf& header);
// The same for several files of one folder at once: records (file name ->
// header) go into the record file `record` in one rewrite, none when each is
// stored already.
void write_records(const ft::at_path& record, const record_map& records);

// Deletes the temporary record files beside target (in its open folder)
// that a receiver left when it was killed while it replaced the record file
// ("..file.sync.dat.<pid>-<n>.tmp" of a process that no longer runs).
void remove_stale_temps(const ft::at_path& beside);

// Gives target the header's modification time, keeping its access time.
bool restore_mtime(const ft::at_path& target, const netbuf& header);
bool restore_mtime(const std::string& target_path, const netbuf& header);

} // namespace ft_sync
