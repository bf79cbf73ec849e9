// Presented frames of the stand-in host as PNG files.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/abi/image_frame.h"

namespace stand_in {

class memory_frame;

// Writes presented frames on a thread of its own, so that the presenting
// thread only copies the pixels and the frame rate stays the protocol's. It
// keeps the newest frame waiting and drops the one it replaces, counting both.
// Each file appears whole (written aside, then renamed) as "frame_<n>.png",
// n being the frame's presented number.
class frame_writer {
  public:
    explicit frame_writer(std::string dir);
    ~frame_writer() { finish(); }
    frame_writer(const frame_writer&) = delete;
    frame_writer& operator=(const frame_writer&) = delete;

    // On the presenting thread: copies the picture and hands it over.
    void offer(uint64_t number, memory_frame& frame);
    // Writes the frame still waiting and ends the thread; later offers are
    // ignored, so the counts are final.
    void finish();

    uint64_t written() const;
    uint64_t dropped() const;
    uint64_t failed() const;

  private:
    struct picture {
        uint64_t number = 0;
        tarq_abi::frame_size size{};
        std::vector<uint32_t> pixels;
    };
    void run();
    bool write(const picture& p) const;

    const std::string dir_;
    mutable std::mutex lock_;
    std::condition_variable wake_;
    picture waiting_;                                 // under lock_
    bool has_waiting_ = false;                        // under lock_
    bool stopping_ = false;                           // under lock_
    uint64_t written_ = 0, dropped_ = 0, failed_ = 0; // under lock_
    std::thread thread_;
};

} // namespace stand_in
