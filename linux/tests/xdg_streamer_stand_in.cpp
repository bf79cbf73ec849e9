// A stand-in for the Wayland streamer library, for tests only: its streamers
// record every call, serve the frames and monitor lists a test scripts
// through xdg_stand_in_control(), and run a small work loop inside run() so
// that deliveries can come from the streamer's own thread.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "linux/tests/xdg_streamer_stand_in.h"
#include "linux/xdg_streamer.h"

namespace {

using vask_linux_test::streamer_call;

class stand_in_streamer;

// One instance serves each streamer made, and its mutex guards the fields below. A sink is called
// with the mutex released, because the code it runs may call a streamer back, and those methods
// lock the same non-recursive mutex. The condition variable is notified after changes to the run
// state, the queue and the finished count, which are what the waits test.
class control final : public vask_linux_test::xdg_stand_in {
  public:
    // Leaves the live count, the holds and the run state alone, since a streamer may still exist;
    // the next streamer's constructor renews the run state.
    void reset() override {
        std::lock_guard guard(mutex);
        calls_.clear();
        refuse = false;
        pointer_x = pointer_y = 0;
    }
    void refuse_streamer(bool refuse_it) override {
        std::lock_guard guard(mutex);
        refuse = refuse_it;
    }
    void set_pointer_position(int32_t x, int32_t y) override {
        std::lock_guard guard(mutex);
        pointer_x = x;
        pointer_y = y;
    }
    std::vector<streamer_call> calls() override {
        std::lock_guard guard(mutex);
        return calls_;
    }
    void clear_calls() override {
        std::lock_guard guard(mutex);
        calls_.clear();
    }
    int live_streamers() override {
        std::lock_guard guard(mutex);
        return live;
    }
    int holds() override {
        std::lock_guard guard(mutex);
        return hold_count;
    }

    // Packs one fixed-size record per rectangle. The sink gets a pointer into a local vector, so
    // it has to copy what it needs before on_monitors() returns. Without a sink nothing is
    // delivered.
    void send_monitors(const std::vector<vask::Rect>& monitors) override {
        std::vector<uint32_t> words(monitors.size() * XDG::xdg_monitor_record_words);
        for (std::size_t i = 0; i < monitors.size(); ++i) {
            uint32_t* record = words.data() + i * XDG::xdg_monitor_record_words;
            // Words that carry no geometry hold a pattern nobody should read.
            for (int32_t w = 0; w < XDG::xdg_monitor_record_words; ++w)
                record[w] = 0xA5A50000u + w;
            const vask::Rect& r = monitors[i];
            // The cast keeps the bits of a negative coordinate: -1920 travels as 0xFFFFF880 and
            // reads as -1920 again once cast back to int32_t.
            record[XDG::xdg_monitor_record_rect] = static_cast<uint32_t>(r.x);
            record[XDG::xdg_monitor_record_rect + 1] = static_cast<uint32_t>(r.y);
            record[XDG::xdg_monitor_record_rect + 2] = static_cast<uint32_t>(r.w);
            record[XDG::xdg_monitor_record_rect + 3] = static_cast<uint32_t>(r.h);
        }
        if (XDG::IXDGStreamerSink* s = current_sink())
            s->on_monitors(words.data(), static_cast<int32_t>(monitors.size()));
    }
    void send_frame(const vask::Rect& rect, int32_t bytes_per_pixel,
                    std::vector<uint8_t> pixels) override {
        XDG::IXDGStreamerSink* s = current_sink();
        if (!s) return;
        s->on_frame(rect.w, rect.h, rect.x, rect.y, bytes_per_pixel, pixels.data());
        // Locked only after on_frame() has returned, so the sink may call the streamer meanwhile.
        // Moving the vector keeps its heap buffer, so the address the sink was given stays valid.
        std::lock_guard guard(mutex);
        // The previous frame's pixels go only now that the sink has the new ones.
        kept_pixels = std::move(pixels);
    }
    void send_cancelled() override {
        if (XDG::IXDGStreamerSink* s = current_sink()) s->on_cancelled();
    }
    void send_log(const std::string& text) override {
        if (XDG::IXDGStreamerSink* s = current_sink()) s->on_log(text.c_str());
    }

    bool wait_running(int timeout_ms) override {
        std::unique_lock guard(mutex);
        return changed.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                                [&] { return running; });
    }
    // Waits twice, for run() to be active and for the work to finish, so it can take up to twice
    // the time-out. When the second wait runs out, the work stays queued and may still run, so
    // whatever it captures has to live on.
    bool on_run_thread(const std::function<void()>& work, int timeout_ms) override {
        std::unique_lock guard(mutex);
        if (!changed.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                              [&] { return running; }))
            return false;
        // Work runs in the order it was posted, so a count is enough to recognise its end: the
        // third piece gets ticket 3 and is finished once work_done reaches 3.
        const uint64_t ticket = ++work_posted;
        work_queue.push_back(work);
        changed.notify_all();
        return changed.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                                [&] { return work_done >= ticket; });
    }
    // The flag stays set until another streamer is made, so a run() entered after this call
    // returns at once.
    void end_run() override {
        std::lock_guard guard(mutex);
        run_ended = true;
        changed.notify_all();
    }
    bool wait_run_returned(int timeout_ms) override {
        std::unique_lock guard(mutex);
        return changed.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                                [&] { return run_returned; });
    }

    // Takes the mutex itself, so a streamer method has to call it before locking; the other order
    // would deadlock.
    void record(std::string op, std::vector<int32_t> args = {}) {
        std::lock_guard guard(mutex);
        calls_.push_back({std::move(op), std::move(args)});
    }
    // Hands out a borrowed pointer without adding a reference. The streamer's own reference backs
    // it, so a delivery has to be over before the last unhold().
    XDG::IXDGStreamerSink* current_sink() {
        std::lock_guard guard(mutex);
        return sink;
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<streamer_call> calls_;
    bool refuse = false;
    int32_t pointer_x = 0;
    int32_t pointer_y = 0;
    int live = 0;
    // State of the newest streamer.
    XDG::IXDGStreamerSink* sink = nullptr;
    int hold_count = 0;
    bool running = false;
    bool run_ended = false;
    bool run_returned = false;
    bool stopped = false;
    std::vector<uint8_t> kept_pixels;
    std::deque<std::function<void()>> work_queue;
    // These two counters run on across streamers and are not reset; tickets stay comparable
    // because run() empties the queue before it returns.
    uint64_t work_posted = 0;
    uint64_t work_done = 0;
};

control& the_control() {
    static control c;
    return c;
}

// Keeps no state but its sink, on which it owns a reference; the rest lives in the control, where
// a test can read it after the streamer has gone. The destructor is private because unhold() ends
// the object.
class stand_in_streamer final : public XDG::IXDGStreamer {
  public:
    // Starts with no holds, so the creator has to call hold() before it passes the streamer on.
    // Clearing the run flags keeps an earlier streamer's stop from ending this one's run().
    explicit stand_in_streamer(XDG::IXDGStreamerSink* s) : sink_(s) {
        sink_->add_ref();
        control& c = the_control();
        std::lock_guard guard(c.mutex);
        ++c.live;
        c.sink = sink_;
        c.hold_count = 0;
        c.running = c.run_ended = c.run_returned = c.stopped = false;
        c.kept_pixels.clear();
    }

    void run() override {
        control& c = the_control();
        c.record("run");
        std::unique_lock guard(c.mutex);
        c.running = true;
        c.changed.notify_all();
        for (;;) {
            c.changed.wait(guard,
                           [&] { return c.stopped || c.run_ended || !c.work_queue.empty(); });
            // Leaves only with an empty queue, even after a stop, so work that was already posted
            // still runs and its waiter gets an answer.
            if (c.work_queue.empty()) break;
            std::function<void()> work = std::move(c.work_queue.front());
            c.work_queue.pop_front();
            // Unlocked while the work runs, since it may call stop() or other methods that lock
            // the mutex.
            guard.unlock();
            work();
            guard.lock();
            ++c.work_done;
            c.changed.notify_all();
        }
        // The mutex has been held since the queue was found empty, so on_run_thread() cannot slip
        // in work that no loop would pick up.
        c.running = false;
        c.run_returned = true;
        c.changed.notify_all();
    }
    // Only asks for the end: run() returns later on its own thread, after the queued work.
    void stop() override {
        control& c = the_control();
        c.record("stop");
        std::lock_guard guard(c.mutex);
        c.stopped = true;
        // Like a real stream, the buffers go once it stops.
        c.kept_pixels = {};
        c.changed.notify_all();
    }
    void key(uint32_t code, bool pressed, int32_t constant) override {
        the_control().record("key", {static_cast<int32_t>(code), pressed, constant});
    }
    void pointer(uint8_t motion, uint32_t button, uint8_t released, int32_t x, int32_t y,
                 int32_t stream) override {
        the_control().record("pointer",
                             {motion, static_cast<int32_t>(button), released, x, y, stream});
    }
    void pointer_position(int32_t* x, int32_t* y) override {
        control& c = the_control();
        std::lock_guard guard(c.mutex);
        *x = c.pointer_x;
        *y = c.pointer_y;
    }
    void prepare_select(int32_t value) override { the_control().record("prepare_select", {value}); }
    void select_stream(int32_t index) override { the_control().record("select_stream", {index}); }
    void unused_slot7() override { the_control().record("unused_slot7"); }
    void hold() override {
        control& c = the_control();
        c.record("hold");
        std::lock_guard guard(c.mutex);
        ++c.hold_count;
    }
    // Each call drops one hold. With two holds the first call leaves one and returns; the second
    // reaches zero, detaches the sink from the control and destroys the streamer.
    void unhold() override {
        control& c = the_control();
        c.record("unhold");
        {
            // The scope ends before release(), which may run code of the sink that calls the
            // control again.
            std::lock_guard guard(c.mutex);
            if (--c.hold_count > 0) return;
            --c.live;
            c.sink = nullptr;
            c.kept_pixels = {};
        }
        sink_->release();
        delete this;
    }

  private:
    ~stand_in_streamer() = default;
    XDG::IXDGStreamerSink* sink_;
};

} // namespace

// The C linkage and default visibility let the loader find the function by its plain name. The
// call is recorded even when it is refused, so a test can see the attempt.
extern "C" __attribute__((visibility("default"))) XDG::IXDGStreamer*
alloc_xdg_streamer(XDG::IXDGStreamerSink* sink) {
    control& c = the_control();
    c.record("alloc");
    {
        // The lock has to be gone before the streamer is made, because its constructor takes the
        // same mutex.
        std::lock_guard guard(c.mutex);
        if (c.refuse || !sink) return nullptr;
    }
    return new stand_in_streamer(sink);
}

extern "C" __attribute__((visibility("default"))) vask_linux_test::xdg_stand_in*
xdg_stand_in_control() {
    return &the_control();
}
