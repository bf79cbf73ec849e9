/*
 * Loads the pointer image from a file into premultiplied pixels laid out for a given X visual. The
 * configured path is kept behind a lock, so one thread can set it while another compares against
 * it. Loading does not check the path itself; the caller asks is_local_pointer_file first.
 */
#include "linux/whiteboard_pointer_image.h"

#include <fcntl.h>
#include <stb_image.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "foundation/fs/unique_fd.h"

namespace vask_linux {

namespace {

// 4 MiB, which also keeps the length well within the int that stb_image takes.
constexpr off_t max_file_bytes = 4 << 20;
constexpr int max_side = 1024;
constexpr int rgba_channels = 4;

std::mutex local_file_lock;
std::string local_file;

struct stbi_free_deleter {
    void operator()(stbi_uc* p) const { stbi_image_free(p); }
};

std::optional<std::string> read_small_file(const std::string& path) {
    // Non-blocking: a FIFO must not stall the driver's queue.
    tarq::unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    // Directories, devices, FIFOs and empty files are refused, and the size limit applies before
    // memory is allocated.
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
        st.st_size > max_file_bytes)
        return std::nullopt;
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A read of 0 means the file shrank after fstat; the partial content is rejected. Bytes
        // added after fstat are not read.
        if (n <= 0) return std::nullopt;
        done += static_cast<std::size_t>(n);
    }
    return bytes;
}

// The byte of a pixel that a channel mask selects (3 for an unknown mask).
int byte_position(unsigned long mask) {
    switch (mask) {
    case 0xFF:
        return 0;
    case 0xFF00:
        return 1;
    case 0xFF0000:
        return 2;
    default:
        return 3;
    }
}

} // namespace

void set_local_pointer_file(const std::string& path) {
    std::lock_guard guard(local_file_lock);
    local_file = path;
}

bool is_local_pointer_file(const std::string& path) {
    std::lock_guard guard(local_file_lock);
    // The strings must match exactly, so another spelling of the same path is refused. While no
    // path is configured, nothing matches.
    return !local_file.empty() && path == local_file;
}

std::optional<pointer_pixels> load_pointer_image(const std::string& path, unsigned long red_mask,
                                                 unsigned long green_mask,
                                                 unsigned long blue_mask) {
    const std::optional<std::string> file = read_small_file(path);
    if (!file) return std::nullopt;
    const auto* data = reinterpret_cast<const stbi_uc*>(file->data());
    const int length = static_cast<int>(file->size());
    int w = 0, h = 0, channels = 0;
    // The size is checked before anything is decoded.
    if (!stbi_info_from_memory(data, length, &w, &h, &channels) || w <= 0 || h <= 0 ||
        w > max_side || h > max_side || channels != rgba_channels)
        return std::nullopt;
    std::unique_ptr<stbi_uc, stbi_free_deleter> rgba(
        stbi_load_from_memory(data, length, &w, &h, &channels, rgba_channels));
    // The decoder writes the dimensions again, so they are tested again before they size the
    // output.
    if (!rgba || w <= 0 || h <= 0 || w > max_side || h > max_side) return std::nullopt;
    const int red = byte_position(red_mask), green = byte_position(green_mask),
              blue = byte_position(blue_mask);
    // Alpha is whatever the colour masks leave over: with 0xFF0000, 0xFF00 and 0xFF that is
    // 0xFF000000, which byte_position maps to 3.
    const int alpha = byte_position(0xFFFFFFFFUL & ~(red_mask | green_mask | blue_mask));
    pointer_pixels out{
        w, h, std::vector<uint8_t>(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4)};
    for (std::size_t i = 0; i < out.bytes.size(); i += 4) {
        const stbi_uc* in = rgba.get() + i;
        // XRender composites premultiplied colours.
        auto premultiplied = [&](stbi_uc c) {
            // Adding 127 rounds to the nearest value: a channel of 200 with alpha 128 gives (25600
            // + 127) / 255 = 100. Alpha 255 leaves the channel unchanged and alpha 0 makes it 0.
            return static_cast<uint8_t>((c * in[3] + 127) / 255);
        };
        // With a red mask of 0xFF0000 red goes to byte 2, so the pixel is stored as blue, green,
        // red, alpha.
        out.bytes[i + red] = premultiplied(in[0]);
        out.bytes[i + green] = premultiplied(in[1]);
        out.bytes[i + blue] = premultiplied(in[2]);
        out.bytes[i + alpha] = in[3];
    }
    return out;
}

} // namespace vask_linux
