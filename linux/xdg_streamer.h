// The interface of the Wayland streamer library "libvaskxdgpw.so": the
// streamer it makes (XDG::IXDGStreamer) and the callbacks it makes into the
// capture driver (XDG::IXDGStreamerSink). Both are virtual tables of fixed
// slot order shared with a library built elsewhere: add nothing, reorder
// nothing.
#pragma once

#include <cstdint>

namespace XDG {

// Implemented by the capture driver. The library may call it on its own threads.
class IXDGStreamerSink {
  public:
    // Slot 0. The pixels stay valid until the next on_frame has returned or
    // stop() is called; the driver forgets a frame it has not copied before
    // it calls stop().
    virtual void on_frame(int32_t width, int32_t height, int32_t x, int32_t y,
                          int32_t bytes_per_pixel, const uint8_t* pixels) = 0;
    // Slot 1. `count` records of xdg_monitor_record_words words, one after the other.
    virtual void on_monitors(const uint32_t* records, int32_t count) = 0;
    // Slot 2. The user refused or ended the screen cast.
    virtual void on_cancelled() = 0;
    // Slot 3. A zero-terminated line for the driver's log.
    virtual void on_log(const char* text) = 0;
    // Slots 4 and 5: the sink's own reference count.
    virtual void add_ref() = 0;
    virtual void release() = 0;

  protected:
    ~IXDGStreamerSink() = default;
};

// A monitor record: 519 words; words 259 to 262 are x, y, width and height.
inline constexpr int32_t xdg_monitor_record_words = 519;
inline constexpr int32_t xdg_monitor_record_rect = 259;

// The last argument of IXDGStreamer::key; always this value.
inline constexpr int32_t xdg_key_constant = 1;

// Made by the library; never deleted by its users, who take and give back holds.
class IXDGStreamer {
  public:
    // Slot 0. Streams until stop() or the end of the screen cast; blocks meanwhile.
    virtual void run() = 0;
    // Slot 1.
    virtual void stop() = 0;
    // Slot 2. `code` is the evdev key code (X key code minus 8).
    virtual void key(uint32_t code, bool pressed, int32_t constant) = 0;
    // Slot 3. `button` is an evdev button code (0 for a motion only); x, y
    // are relative to the stream `stream`.
    virtual void pointer(uint8_t motion, uint32_t button, uint8_t released, int32_t x, int32_t y,
                         int32_t stream) = 0;
    // Slot 4.
    virtual void pointer_position(int32_t* x, int32_t* y) = 0;
    // Slot 5. Called with -1 right before select_stream of a single stream;
    // what it does is the library's business.
    virtual void prepare_select(int32_t value) = 0;
    // Slot 6. A stream index, or -1 for all monitors.
    virtual void select_stream(int32_t index) = 0;
    // Slot 7. Not called.
    virtual void unused_slot7() = 0;
    // Slots 8 and 9.
    virtual void hold() = 0;
    virtual void unhold() = 0;

  protected:
    ~IXDGStreamer() = default;
};

// The library's one entry point, an extern "C" function resolved with dlsym.
using alloc_xdg_streamer_fn = IXDGStreamer* (*)(IXDGStreamerSink* sink);
inline constexpr const char* alloc_xdg_streamer_name = "alloc_xdg_streamer";
inline constexpr const char* streamer_library_name = "libvaskxdgpw.so";

} // namespace XDG
