// The newest entries of a long stream, at most a set number: an entry pushed
// out of the tail goes to the spill function (a log file), or is dropped
// without one. The stand-in host keeps its log lines and audit records so,
// and its memory stays the plug-in's however long the session runs. Not
// thread-safe: its owner's lock guards it.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <iterator>
#include <limits>
#include <utility>
#include <vector>

namespace host {

template <class T> class bounded_tail {
  public:
    static constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();
    using spill_fn = std::function<void(const T&)>;

    explicit bounded_tail(std::size_t limit = unbounded, spill_fn spill = {})
        : limit_(limit), spill_(std::move(spill)) {}

    void push(T entry) {
        ++count_;
        if (limit_ == 0) {
            if (spill_) spill_(entry);
            return;
        }
        if (entries_.size() == limit_) {
            if (spill_) spill_(entries_.front());
            entries_.pop_front();
        }
        entries_.push_back(std::move(entry));
    }

    std::vector<T> entries() const { return {entries_.begin(), entries_.end()}; }
    // The kept entries, leaving none: what is written at the end is never spilled again.
    std::vector<T> take() {
        std::vector<T> out(std::make_move_iterator(entries_.begin()),
                           std::make_move_iterator(entries_.end()));
        entries_.clear();
        return out;
    }
    // Every entry pushed, kept or not.
    std::size_t count() const { return count_; }

  private:
    std::size_t limit_;
    spill_fn spill_;
    std::deque<T> entries_;
    std::size_t count_ = 0;
};

} // namespace host
