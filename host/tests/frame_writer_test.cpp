// The viewer's PNG writer: presenting never waits for it, the newest frame is
// always written, and every offered frame is counted as written or dropped.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "foundation/testing/fs_test_util.h"
#include "host/image_frames.h"
#include "host/png_frames.h"

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>

namespace {

constexpr tarq_abi::frame_size picture_size{64, 48};

std::string frame_file(const std::string& dir, uint64_t n) {
    char name[32];
    std::snprintf(name, sizeof name, "/frame_%06llu.png", static_cast<unsigned long long>(n));
    return dir + name;
}

// The red byte of the PNG's first pixel; -1 when it does not decode.
int first_red(const std::string& path) {
    int w = 0, h = 0, channels = 0;
    unsigned char* p = stbi_load(path.c_str(), &w, &h, &channels, 3);
    if (!p) return -1;
    const int red = w == picture_size.w && h == picture_size.h ? p[0] : -1;
    stbi_image_free(p);
    return red;
}

// Drains the FIFO the writer is stuck on; the writer then goes on.
void drain(const std::string& fifo) {
    const int fd = ::open(fifo.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
}

TEST(FrameWriter, PresentingNeverWaitsAndTheNewestFrameIsWritten) {
    tarq_test::temp_tree tree;
    const std::string dir = tree.path("frames");
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    // The file it writes first is a FIFO nobody reads yet: the writer blocks
    // on the first frame it takes, while the frames keep coming.
    ASSERT_EQ(::mkfifo((dir + "/.writing.png").c_str(), 0600), 0);
    auto frame = stand_in::memory_frame::create(picture_size, 1, true);
    constexpr uint64_t offered = 200;
    stand_in::frame_writer writer(dir);
    for (uint64_t n = 1; n <= offered; ++n) {
        frame->fill({0, 0, picture_size.w, picture_size.h}, static_cast<uint32_t>(n) << 16);
        writer.offer(n, *frame.get());
    }
    // One frame is held by the blocked writer, the newest waits, the rest went.
    EXPECT_GE(writer.dropped(), offered - 2);
    drain(dir + "/.writing.png");
    // The FIFO has now become one of the frame files; the next frame goes
    // into a plain file.
    constexpr uint64_t last = offered + 1;
    frame->fill({0, 0, picture_size.w, picture_size.h}, static_cast<uint32_t>(last) << 16);
    writer.offer(last, *frame.get());
    writer.finish();
    EXPECT_EQ(writer.failed(), 0u);
    EXPECT_EQ(writer.written() + writer.dropped(), last);
    EXPECT_EQ(first_red(frame_file(dir, last)), static_cast<int>(last));
}

TEST(FrameWriter, AFileThatCannotBeWrittenIsCountedAsFailed) {
    tarq_test::temp_tree tree;
    auto frame = stand_in::memory_frame::create(picture_size, 1, true);
    stand_in::frame_writer writer(tree.path("no such folder"));
    writer.offer(1, *frame.get());
    writer.finish();
    EXPECT_EQ(writer.written(), 0u);
    EXPECT_EQ(writer.failed(), 1u);
}

} // namespace
