/*
 * Turns presented frames into PNG files on a worker thread, with a single waiting place between it
 * and the presenting thread. offer() fills that place, run() empties it and write() puts the
 * picture on disk. One lock guards the place, the stop flag and the counts, and an offer taken
 * before finish() ends up in one of the three counts.
 */
#include "host/png_frames.h"

#include <cstdio>
#include <utility>

#include "host/image_frames.h"

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO_DEPRECATION
#include <stb/stb_image_write.h>

namespace stand_in {

namespace {

// An 8-bit RGB PNG of the picture; false when it cannot be written.
bool write_rgb_png(const std::string& path, tarq_abi::frame_size size,
                   const std::vector<uint32_t>& pixels) {
    if (size.w <= 0 || size.h <= 0 ||
        pixels.size() != static_cast<std::size_t>(size.w) * static_cast<std::size_t>(size.h))
        return false;
    // The host's pixels are 0xAARRGGBB; PNG rows are R, G, B bytes.
    std::vector<uint8_t> rgb(pixels.size() * 3);
    // The alpha byte is dropped: 0xFF102030 becomes the bytes 0x10, 0x20, 0x30.
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        rgb[i * 3] = static_cast<uint8_t>(pixels[i] >> 16);
        rgb[i * 3 + 1] = static_cast<uint8_t>(pixels[i] >> 8);
        rgb[i * 3 + 2] = static_cast<uint8_t>(pixels[i]);
    }
    return stbi_write_png(path.c_str(), size.w, size.h, 3, rgb.data(), size.w * 3) != 0;
}

} // namespace

// thread_ is declared last, so the lock, the flags and the counts exist before run() starts using
// them.
frame_writer::frame_writer(std::string dir) : dir_(std::move(dir)), thread_([this] { run(); }) {}

void frame_writer::finish() {
    {
        std::lock_guard<std::mutex> g(lock_);
        // The destructor calls finish() again after an explicit call, and joining the thread twice
        // would throw.
        if (stopping_) return;
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void frame_writer::offer(uint64_t number, memory_frame& frame) {
    picture p{number, frame.size(), frame.pixels()};
    {
        std::lock_guard<std::mutex> g(lock_);
        if (stopping_) return;
        // If frame 2 still waits while frame 1 is being written, offering frame 3 replaces it and
        // counts 2 as dropped.
        if (has_waiting_) ++dropped_;
        waiting_ = std::move(p);
        has_waiting_ = true;
    }
    wake_.notify_one();
}

void frame_writer::run() {
    std::unique_lock<std::mutex> l(lock_);
    for (;;) {
        wake_.wait(l, [this] { return has_waiting_ || stopping_; });
        // Stopping ends the loop only once nothing waits, so the last frame offered is still
        // written.
        if (!has_waiting_) return;
        picture p = std::move(waiting_);
        has_waiting_ = false;
        // Writing happens with the lock free, so that offer() never waits for the disk.
        l.unlock();
        const bool ok = write(p);
        l.lock();
        ++(ok ? written_ : failed_);
    }
}

bool frame_writer::write(const picture& p) const {
    char name[48];
    std::snprintf(name, sizeof name, "/frame_%06llu.png",
                  static_cast<unsigned long long>(p.number));
    // One fixed name is enough for the unfinished file, since only the worker writes. It lies in
    // the same directory, so the rename replaces the target in one step.
    const std::string path = dir_ + name, aside = dir_ + "/.writing.png";
    if (write_rgb_png(aside, p.size, p.pixels) && std::rename(aside.c_str(), path.c_str()) == 0)
        return true;
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::remove(aside.c_str());
    return false;
}

uint64_t frame_writer::written() const {
    std::lock_guard<std::mutex> g(lock_);
    return written_;
}

uint64_t frame_writer::dropped() const {
    std::lock_guard<std::mutex> g(lock_);
    return dropped_;
}

uint64_t frame_writer::failed() const {
    std::lock_guard<std::mutex> g(lock_);
    return failed_;
}

} // namespace stand_in
