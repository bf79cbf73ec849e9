// Test control of the stand-in streamer library (libvaskxdgpw.so built from
// xdg_streamer_stand_in.cpp into the test binaries' folder). The library
// records the calls made on its streamers (all but pointer_position, which
// answers set_pointer_position) and delivers the
// frames, monitor lists, cancellations and log lines a test scripts.
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec/common/rect.h"

namespace vask_linux_test {

// One call on a streamer: its operation name and its arguments as numbers
// (booleans and bytes as 0 or 1).
struct streamer_call {
    std::string op;
    std::vector<int32_t> args;

    friend bool operator==(const streamer_call&, const streamer_call&) = default;
};

class xdg_stand_in {
  public:
    // Forgets the recorded calls and the scripted answers.
    virtual void reset() = 0;
    // alloc_xdg_streamer answers null while set.
    virtual void refuse_streamer(bool refuse) = 0;
    virtual void set_pointer_position(int32_t x, int32_t y) = 0;
    virtual std::vector<streamer_call> calls() = 0;
    virtual void clear_calls() = 0;
    // Streamers made and not yet ended by their last hold.
    virtual int live_streamers() = 0;
    // Holds on the newest streamer.
    virtual int holds() = 0;

    // Deliveries to the newest streamer's sink, on the calling thread.
    virtual void send_monitors(const std::vector<vask::Rect>& monitors) = 0;
    // The pixels are kept until the next frame has been delivered or the streamer stops.
    virtual void send_frame(const vask::Rect& rect, int32_t bytes_per_pixel,
                            std::vector<uint8_t> pixels) = 0;
    virtual void send_cancelled() = 0;
    virtual void send_log(const std::string& text) = 0;

    // True once run() has been entered and has not returned.
    virtual bool wait_running(int timeout_ms) = 0;
    // Runs `work` on the thread inside run() and waits for it; false when run()
    // is not active within the time-out.
    virtual bool on_run_thread(const std::function<void()>& work, int timeout_ms) = 0;
    // Makes run() return as when the user ends the screen cast.
    virtual void end_run() = 0;
    // True once run() has returned (after wait_running saw it enter).
    virtual bool wait_run_returned(int timeout_ms) = 0;

  protected:
    ~xdg_stand_in() = default;
};

// The control of the library the driver loads: the same file from the
// executable's folder, so the same instance.
inline xdg_stand_in& stand_in() {
    static xdg_stand_in* control = [] {
        std::string exe(4096, '\0');
        const ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size() - 1);
        if (n <= 0) throw std::runtime_error("readlink /proc/self/exe");
        exe.resize(static_cast<std::size_t>(n));
        const std::string path = exe.substr(0, exe.rfind('/')) + "/libvaskxdgpw.so";
        void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
        if (!library) throw std::runtime_error("dlopen " + path);
        using control_fn = xdg_stand_in* (*)();
        auto fn = reinterpret_cast<control_fn>(::dlsym(library, "xdg_stand_in_control"));
        if (!fn) throw std::runtime_error("dlsym xdg_stand_in_control");
        return fn();
    }();
    return *control;
}

} // namespace vask_linux_test
