// ft_impl::incoming_file: one received file or folder, from its header to
// its place on disk. Made when the header is accepted; its part file is
// written while data comes and is placed (or dropped) when the file closes.
// Once closed it still names where the file went: the end looks there for a
// part file left over, and a new destination gets its folders again.
#pragma once

#include <sys/stat.h>

#include <string>

#include "foundation/io/netbuf.h"
#include "foundation/task/fut.h"
#include "ft_engine/files/at_path.h"
#include "ft_engine/files/file.h"

namespace ft_impl {

// What a receiving step came to, passed on through futures.
enum class recv_step {
    go_on,      // done: the transfer goes on with the next step
    stopped,    // this file or the transfer ended here; the peer has its answer
    not_placed, // the file closed, but it is not at its place
};

// A step decided at once.
inline tarq::fut<recv_step> at_once(recv_step step) {
    tarq::fut<recv_step> f;
    f.set_value(step);
    return f;
}

// A step whose future failed counts as stopped.
inline recv_step step_of(const tarq::fut<recv_step>& r) {
    return r.status() == tarq::fut_done ? r.get() : recv_step::stopped;
}

struct incoming_file {
    std::string relative; // as the header named it, below the destination
    ft::at_path target;   // resolved once, at the header
    struct stat found {}; // what was at target then (st_mode 0: nothing)
    netbuf sync_rows;     // a synchronisation's header rows (kind and times)
    ft::file part;        // the part file beside target, while it is written
    bool opened = false;  // the part file was made by this transfer, not resumed
    bool placed = false;  // moved to target

    // The part file's place, beside the target.
    ft::at_path part_place() const;
};

} // namespace ft_impl
