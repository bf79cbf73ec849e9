// ft_sync::folder_records: the records of the folder a synchronisation is
// receiving into, kept while that folder's files arrive and written into its
// record file once, when the files move on to another folder or the transfer
// ends. Replacing the record file for each file cost a rename per file.
//
// A record is kept only once its file is in place, so that the record file
// never vouches for a file that is not there. A crash loses at most the kept
// records of one folder: the next synchronisation finds those files without
// a record, which at worst makes it keep a "name(1)" copy of one the sender
// changed meanwhile before overwriting it.
//
// One receiving transfer's, used on its executor.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "ft_engine/files/at_path.h"
#include "ft_engine/sync/sync_records.h"

namespace ft_sync {

class folder_records {
  public:
    folder_records() = default;
    // Writes what is still kept: however the transfer ended, each file it
    // placed gets its record.
    ~folder_records();
    folder_records(const folder_records&) = delete;
    folder_records& operator=(const folder_records&) = delete;

    // Keeps header as the record of target, which is in place. The records
    // of another folder kept so far are written first.
    void add(const ft::at_path& target, const netbuf& header);
    // The record kept for target; null when none is.
    const netbuf* find(const ft::at_path& target) const;
    // Writes the kept records into their folder's record file. Failures are
    // logged, never raised.
    void write();
    // The room the kept records will take beyond what their record file
    // holds now, in whole blocks of `block` bytes: a free-space check counts
    // them as it would count them on disk.
    uint64_t room_needed(uint64_t block) const;

  private:
    bool holds_folder_of(const ft::at_path& target) const;

    ft::at_path record_; // the kept records' record file
    record_map kept_;
    // The record file as this folder's records began: its size and names.
    uint64_t written_bytes_ = 0;
    std::set<std::string> written_names_;
    uint64_t added_bytes_ = 0; // the entries of kept names it does not have
};

} // namespace ft_sync
