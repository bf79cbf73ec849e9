// Sliding statistics of the encoder and the decoder, and the time a viewed
// stream spends in each encoding state. No lock: each record is used by the
// executor of its owner. Ticks are vask::clock_ms.
#pragma once

#include <cstdint>

namespace tarq::metric {
class stats_ifc;
}

namespace vask {

// Ten slots of slot_ms each; slot k holds the samples of the periods p with
// p mod 10 = k.
class stat_window {
  public:
    static constexpr uint32_t slot_count = 10;

    explicit stat_window(uint64_t slot_ms) : slot_ms_(slot_ms ? slot_ms : 1) {}

    // Drops the slots that the window has moved past by `now`.
    void advance(uint64_t now);
    // Advances to now (the current tick when not given) and adds one sample.
    void add(uint64_t value);
    void add_at(uint64_t value, uint64_t now);
    // sum / count after advancing to now; 0 without samples.
    uint64_t mean(uint64_t now);

    uint64_t count() const { return count_; }
    uint64_t sum() const { return sum_; }
    uint64_t max() const { return max_; }
    uint64_t slot_ms() const { return slot_ms_; }

  private:
    struct slot {
        uint64_t count = 0;
        uint64_t sum = 0;
        uint64_t max = 0;
    };

    slot slots_[slot_count];
    uint64_t index_ = 0; // the newest period, tick / slot_ms
    uint64_t count_ = 0;
    uint64_t sum_ = 0;
    uint64_t max_ = 0;
    uint64_t slot_ms_;
};

// The encoder's form: a 60-second window with lifetime totals.
class stat_record {
  public:
    static constexpr uint64_t slot_ms = 6000;

    void add(uint64_t value);
    void add_at(uint64_t value, uint64_t now);
    // total_sum / total_count, or -1.0 without samples.
    double lifetime_mean() const;

    stat_window& window() { return window_; }
    uint64_t total_sum() const { return total_sum_; }
    uint64_t total_count() const { return total_count_; }

  private:
    stat_window window_{slot_ms};
    uint64_t total_sum_ = 0;
    uint64_t total_count_ = 0;
};

// Milliseconds a viewed stream spends in each encoding state 0..12; 13 is none.
class encoding_timer {
  public:
    static constexpr int32_t state_count = 13;
    static constexpr int32_t no_state = 13;

    void switch_state(int32_t new_state);
    // Closes the current state and adds each state's share of the total time
    // (in percent) to the enum metric "vask.encoding", or to `target`.
    void report();
    void report(tarq::metric::stats_ifc* target);

    bool running() const { return running_ != 0; }
    int32_t state() const { return state_; }
    uint64_t spent(int32_t state) const;

  private:
    friend void mark_encoding_start(encoding_timer& timer);

    uint8_t running_ = 0;
    uint64_t start_ = 0;
    uint64_t elapsed_at_switch_ = 0;
    int32_t state_ = no_state;
    uint64_t spent_[state_count] = {};
};

// (Re)starts the timer; with the new-metrics flag on, the enum metric
// "vask.encoding_start" counts the state it starts in.
void mark_encoding_start(encoding_timer& timer);

} // namespace vask
