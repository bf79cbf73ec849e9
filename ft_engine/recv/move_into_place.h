// The last step of a plain transfer: the receive folders' content is moved
// into the final folder, asking about each conflict. The questions may wait
// for the user, so the move runs on a short-lived thread of its own and
// reports through a future.
#pragma once

#include <string>
#include <vector>

#include "foundation/abi/plugin_abi.h"
#include "foundation/task/fut.h"
#include "ft_engine/files/move_ops.h"

namespace ft_impl {

struct move_outcome {
    bool all_placed = false;        // every entry of every source is in place
    bool cancelled = false;         // a conflict was answered "cancel"
    std::string error;              // the failed moves' texts
    std::vector<std::string> saved; // new paths of entries saved under another name
    std::vector<std::string> moved; // the first-level entries now in place
};

// Moves the content of every source folder into target (merging folders).
tarq::fut<move_outcome> start_move_into_place(ft_misc::mover mover,
                                              std::vector<ft::at_path> sources, ft::at_path target);

} // namespace ft_impl
