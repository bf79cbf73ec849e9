/*
 * Covers the life of a viewing decoder: its creation, the calls of its host, the choice of picture
 * quality, the statistics and the shutdown. Calls such as key() or set_quality() post a task to
 * the decoder's executor, where the method of the same name with a trailing underscore does the
 * work on state kept to that executor. A few atomics are used on the calling thread instead, and
 * the statistics windows sit behind stats_lock_. create() and the destructor call underscore
 * methods directly, standing in for the executor. stop_() gives up the transport, so owner()
 * serves only until then.
 */
#include "codec/client/decoder.h"

#include <algorithm>
#include <cstring>

#include "codec/client/decoder_internal.h"
#include "codec/common/clock.h"
#include "codec/common/encodings.h"
#include "codec/common/flags.h"
#include "codec/common/messages.h"
#include "codec/common/quality_presets.h"
#include "codec/common/thread_executor.h"
#include "foundation/log/log.h"
#include "foundation/task/sequence_checker.h"
#include "foundation/task/timed_task.h"
#include "foundation/text/format.h"

namespace vask {

namespace {

// Slot width of each statistics window, in milliseconds; ten slots span the 2 s that the rates
// below are averaged over.
constexpr uint64_t window_slot_ms = 200;

tarq::executor_pair pool() {
    // The pool must be created once; a static makes concurrent first decoders safe.
    static const tarq::executor_pair p = codec_thread_pool();
    return p;
}

} // namespace

// Pixels lie row after row, dims.w to a row: in an image 32 wide, a rect at x 4, y 2 starts at
// index 2 * 32 + 4 = 68. Nothing is clipped, so the rect must lie inside the image.
void decoder::cursor_image::fill(const Rect& rect, uint32_t pixel) {
    for (int32_t y = 0; y < rect.h; ++y)
        std::fill_n(pixels.begin() + (static_cast<std::size_t>(rect.y + y) * dims.w + rect.x),
                    rect.w, pixel);
}

// The stride counts bytes, not pixels, which is why the source is walked as uint8_t. A rect 10
// wide copies 40 bytes a row and then steps by the stride, so padded source rows work. The rect
// must fit the image here too.
void decoder::cursor_image::put(const Rect& rect, const uint32_t* source, std::size_t stride) {
    const auto* row = reinterpret_cast<const uint8_t*>(source);
    for (int32_t y = 0; y < rect.h; ++y, row += stride)
        std::memcpy(&pixels[static_cast<std::size_t>(rect.y + y) * dims.w + rect.x], row,
                    static_cast<std::size_t>(rect.w) * 4);
}

void decoder::frame_presented::presented() {
    // The exchange lets one call through, even if two threads report at once; later calls neither
    // count the frame again nor touch the moved-out reference.
    if (done_.exchange(true)) return;
    try {
        // Moved into a local, so this object stops keeping the decoder alive once the time is
        // handed over.
        tarq::refc_obj<decoder> d = std::move(decoder_);
        // Clamped at zero while still signed: a difference of -5 would otherwise turn into a huge
        // unsigned time and spoil the mean and the maximum.
        d.get()->post(&decoder::add_statistic, stat_render_times,
                      static_cast<uint64_t>(std::max<int64_t>(0, clock_us() - created_us_)));
    } catch (...) {
        tarq::log_dropped(
            "decoder",
            "a presented frame's render time; the host's thread must not see a failure of ours");
    }
}

decoder::decoder(tarq::refc_obj<transport> owner)
    : transport_(std::move(owner)), executor_(pool()), target_(std::make_unique<frame_target>()),
      cursor_(std::make_unique<cursor_image>()), windows_(stat_count, stat_window(window_slot_ms)) {
    requested_format_.bpp = 0; // nothing to request until a preset is chosen
}

tarq::refc_obj<decoder> decoder::create(tarq::refc_obj<transport> owner) {
    tarq::refc_obj<decoder> d(new decoder(std::move(owner)));
    // Not shared yet, so the creating thread may act for the executor.
    tarq::current_executor_scope sole_owner(d->executor_.pair());
    d->keyboard_mode_ = static_cast<int32_t>(decoder_keyboard_mode::remote);
    // requested_format_ still has bpp 0 here, so a preset with a real pixel size counts as a
    // change and is recorded.
    d->set_quality_("high_speed");
    d->set_keyboard_mode_(decoder_keyboard_mode::automatic);
    transport& t = d->owner();
    t.clipboard_state(d->clipboard_enabled_ ? 1 : 0);
    t.control_view_state(d->control_view_ ? 1 : 0);
    t.black_screen(false);
    t.desktop_driver(0);
    return d;
}

decoder::~decoder() {
    // No task holds the decoder any more: its last owner stands in for the executor.
    tarq::current_executor_scope sole_owner(executor_.pair());
    // Returns at once if a posted stop has already run; otherwise the whole shutdown happens here.
    stop_();
}

decoder::transport& decoder::owner() {
    return *transport_.get(); // after stop_: ":Error in 'get'"
}

int64_t decoder::now_ms() const {
    return clock_ms();
}

// Returns without waiting for the shutdown, which runs as a task of the executor.
void decoder::stop() {
    post(&decoder::stop_);
}

void decoder::received(netbuf& data) {
    post(&decoder::received_, netbuf(data));
}

void decoder::visible(bool on) {
    post(&decoder::visible_, on);
}

void decoder::focus(bool focused) {
    post(&decoder::focus_, focused);
}

void decoder::pointer(const Point& p, uint32_t buttons) {
    // Counted before posting, so the task knows how many follow it.
    pending_pointer_.fetch_add(1);
    post(&decoder::pointer_, p, buttons);
}

// Any nonzero down is a press: 2 is posted as true just as 1 is.
void decoder::key(uint32_t kind, uint32_t down, uint32_t key) {
    post(&decoder::key_, kind, down != 0, key);
}

void decoder::layout_changed(uint8_t layout) {
    // The frame belongs to the executor, so the frame call is made there.
    if (layout_state_.exchange(layout) != layout) post(&decoder::layout_changed_);
}

// Answers from two atomics on the calling thread, so a keyboard mode that is still waiting in a
// posted task does not show yet.
bool decoder::unicode_keys() {
    return unicode_keys_supported_.load() &&
           keyboard_mode_.load() == static_cast<int32_t>(decoder_keyboard_mode::local);
}

void decoder::shortcut(uint32_t& value) {
    post(&decoder::shortcut_, value);
}

void decoder::set_quality(const std::string& preset) {
    post(&decoder::set_quality_, preset);
}

void decoder::set_direct_keys(const std::string& keys) {
    post(&decoder::set_direct_keys_, keys);
}

void decoder::type_clipboard() {
    post(&decoder::type_clipboard_);
}

void decoder::enable_clipboard(bool on) {
    post(&decoder::enable_clipboard_, on);
}

void decoder::set_control_view(bool on) {
    post(&decoder::set_control_view_, on);
}

void decoder::set_focus(const Rect& focus) {
    post(&decoder::set_focus_, focus);
}

void decoder::set_keyboard_mode(decoder_keyboard_mode mode) {
    post(&decoder::set_keyboard_mode_, mode);
}

void decoder::set_debug_changes(debug_changes mode) {
    post(&decoder::set_debug_changes_, mode);
}

void decoder::request_update(bool incremental) {
    post(&decoder::request_update_logged_, incremental);
}

void decoder::mark_encoding_start() {
    post(&decoder::mark_encoding_start_);
}

void decoder::stop_() {
    TARQ_CHECK_ON(executor_.pair());
    // Only the first stop has anything to end; the destructor's own stop finds it done.
    if (stopped_) return;
    // Set before the steps below, so a stop that arrives during or after them finds nothing to do.
    stopped_ = true;
    // Before the owner goes: its end is what tells the host the view is over, and the
    // last reference may be dropped on a pool thread after the host has shut down.
    guarded("the last metrics; the decoder ends either way", [&] {
        if (flags::new_metrics.enabled()) {
            send_metric_data();
            encoding_timer_.report();
        }
    });
    // Needs owner(), so it has to come before the transport is moved out below.
    guarded("stopping: each step runs whatever the one before did",
            [&] { set_state(state_stopped); });
    guarded("stopping: each step runs whatever the one before did", [&] { set_frame_flag(true); });
    // From here owner() has nothing to return, while this local keeps the transport alive until
    // its close() at the very end.
    tarq::refc_obj<transport> owner_ref = std::move(transport_);
    // Pending timers hold the decoder; nothing they would do matters any more.
    for (int64_t id : std::exchange(timers_, {}))
        guarded("stopping: each step runs whatever the one before did",
                [&] { tarq::cancel_task(id); });
    // Zero means no focus timer is set; the exchange clears the id as it is taken, so it is not
    // cancelled twice.
    if (focus_timer_ != 0)
        guarded("stopping: each step runs whatever the one before did",
                [&] { tarq::cancel_task(std::exchange(focus_timer_, 0)); });
    guarded("stopping: each step runs whatever the one before did",
            [&] { TARQ_LOG(decoder_log, "broken"); });
    soft_cursor_needed_ = false;
    frame_index_ = 0;
    // The target and the coders let go of their frame before the frames themselves are closed
    // below.
    target_->frame = nullptr;
    coders_.frame = nullptr;
    for (auto& frame : frames_) {
        guarded("stopping: each step runs whatever the one before did", [&] {
            if (frame) frame->close();
        });
        // Outside the guarded step, so the reference is dropped even when close() failed.
        frame.reset();
    }
    // The proxy holds this decoder: detaching it breaks the cycle.
    tarq_abi::ref<input_event_ifc> proxy = std::move(input_proxy_);
    guarded("stopping: each step runs whatever the one before did", [&] {
        if (proxy) proxy->detach();
    });
    proxy.reset();
    guarded("stopping: each step runs whatever the one before did", [&] {
        if (owner_ref) owner_ref->close();
    });
}

// The new state is stored before the owner hears of it, so an owner that asks back during the call
// sees the new value.
void decoder::set_state(int32_t state) {
    state_ = state;
    owner().state_changed(state);
}

void decoder::set_control_view_(bool on) {
    TARQ_CHECK_ON(executor_.pair());
    control_view_ = on;
    owner().control_view_state(on ? 1 : 0);
}

void decoder::set_direct_keys_(const std::string& keys) {
    TARQ_CHECK_ON(executor_.pair());
    direct_keys_ = keys;
}

void decoder::set_debug_changes_(debug_changes mode) {
    TARQ_CHECK_ON(executor_.pair());
    debug_changes_ = mode;
}

void decoder::request_update_logged_(bool incremental) {
    TARQ_CHECK_ON(executor_.pair());
    TARQ_LOG(decoder_log, "request2:%1%", incremental);
    request_update_(incremental);
}

void decoder::layout_changed_() {
    TARQ_CHECK_ON(executor_.pair());
    // The slot may be empty, and a frame of an older interface version does not have this call, so
    // both are checked before it is made.
    if (flags::input_method_on_layout.enabled() && frames_[0] &&
        frames_[0]->version() >= tarq_abi::frame_version_input_method)
        frames_[0]->input_method_changed();
    report_unicode_state();
}

void decoder::mark_encoding_start_() {
    TARQ_CHECK_ON(executor_.pair());
    // The vask:: is needed: inside the class the plain name finds the member function, which takes
    // no argument and only posts this task.
    vask::mark_encoding_start(encoding_timer_);
}

void decoder::shortcut_(uint32_t value) {
    TARQ_CHECK_ON(executor_.pair());
    guarded("the owner's shortcut; a failing owner does not stop the decoder",
            [&] { owner().shortcut(value); });
}

// Takes the lock because get_statistics() may read the windows from another thread; the category
// is the index into windows_.
void decoder::window_add(decoder_stats category, uint64_t value) {
    std::lock_guard<std::mutex> lock(stats_lock_);
    windows_[category].add(value);
}

// Uses the same keys as get_statistics(), so a reader can pair each figure with its text; a key
// added to one belongs in the other.
void decoder::describe_statistics(std::map<std::string, std::string>& out) {
    static const char* const rate = "bytes per second in 2s interval";
    out["received_bytes"] = rate;
    out["send_bytes"] = rate;
    out["update_waits"] = "avg ms between end frame update to start new update";
    out["update_waits_max"] = "max ms between end frame update to start new update";
    out["update_times"] = "avg ms from first frame byte to last frame byte";
    out["update_times_max"] = "max ms from first frame byte to last frame byte";
    out["render_times"] = "avg us from end of decode to start of rendering pixels on screen";
    out["render_times_max"] = "max ms from end of decode to start of rendering pixels on screen";
    out["rect_times"] = "max us for vask rect decode";
    out["fps"] = "avg. of frames per second in 2s interval";
    out["jpeg_pix"] = "avg. of num. of jpeg decoded pixels per sec in 2s interval";
    out["zrle_pix"] = "avg. of num. of zrle decoded pixels per sec in 2s interval";
    out["jpeg_times"] = "avg us for rect jpeg decoded in 2s interval";
    out["rle_times"] = "avg us for rle decode step in 2s interval";
    out["zrle_times"] = "avg us for zrle inflate step in 2s interval";
}

// One time stamp and one hold of the lock serve all the figures, so they describe the same moment.
void decoder::get_statistics(std::map<std::string, int>& out) {
    const auto now = static_cast<uint64_t>(clock_ms());
    std::lock_guard<std::mutex> lock(stats_lock_);
    // Moves the window on to now before it is read, since a category with no recent values would
    // otherwise still show old ones. The reference is valid to use only under the lock held here.
    auto window = [&](decoder_stats c) -> stat_window& {
        windows_[c].advance(now);
        return windows_[c];
    };
    // Caps large values instead of letting them wrap: 3000000000 becomes 2147483647, not a
    // negative number.
    auto to_int = [](uint64_t v) { return static_cast<int>(std::min<uint64_t>(v, INT32_MAX)); };
    // A sum over 2 s, halved to a rate per second in whole numbers: 61 frames give 30.
    out["fps"] = to_int(window(stat_frames).sum() / 2);
    out["received_bytes"] = to_int(window(stat_received_bytes).sum() / 2);
    out["send_bytes"] = to_int(window(stat_sent_bytes).sum() / 2);
    out["update_waits"] = to_int(window(stat_update_waits).mean(now));
    out["update_waits_max"] = to_int(window(stat_update_waits).max());
    out["update_times"] = to_int(window(stat_update_times).mean(now));
    out["update_times_max"] = to_int(window(stat_update_times).max());
    out["render_times"] = to_int(window(stat_render_times).mean(now));
    out["render_times_max"] = to_int(window(stat_render_times).max());
    // The longest time in the window, unlike the other plain _times figures, which are means.
    out["rect_times"] = to_int(window(stat_rect_times).max());
    out["jpeg_pix"] = to_int(window(stat_jpeg_pixels).sum() / 2);
    out["zrle_pix"] = to_int(window(stat_zrle_pixels).sum() / 2);
    out["jpeg_times"] = to_int(window(stat_jpeg_times).mean(now));
    out["rle_times"] = to_int(window(stat_rle_times).mean(now));
    out["zrle_times"] = to_int(window(stat_zrle_times).mean(now));
}

void decoder::send_metric_data() {
    const tarq::log_ctx ctx("vask_decoder::send_metric_data");
    // Scales a mean per pixel to a million pixels and drops the fraction: 0.012 becomes 12000.
    auto per_1mpix = [](const running_mean& m) { return static_cast<int64_t>(m.mean * 1000000.0); };
    TARQ_LOG(ctx, "jpeg_times_per_1Mpix : %1%", per_1mpix(jpeg_mean_));
    TARQ_LOG(ctx, "zrle_times_per_1Mpix : %1%", per_1mpix(coders_.inflate_mean));
    TARQ_LOG(ctx, "rle_times_per_1Mpix : %1%", per_1mpix(coders_.tile_mean));
    TARQ_LOG(ctx, "mean_ftf_times : %1%", std::to_string(ftf_mean_.mean));
    using namespace tarq::metric;
    // With no samples the metric is left out, so a session that never decoded JPEG does not add a
    // zero; the three below follow the same rule. The log lines above are written regardless.
    if (jpeg_mean_.count)
        add_metric(typed_metric<kind_us_200000>("vask.dec.jpeg_times_per_1Mpix"),
                   per_1mpix(jpeg_mean_));
    if (coders_.inflate_mean.count)
        add_metric(typed_metric<kind_us_200000>("vask.dec.zrle_times_per_1Mpix"),
                   per_1mpix(coders_.inflate_mean));
    if (coders_.tile_mean.count)
        add_metric(typed_metric<kind_us_200000>("vask.dec.rle_times_per_1Mpix"),
                   per_1mpix(coders_.tile_mean));
    if (ftf_mean_.count)
        add_metric(typed_metric<kind_ms>("vask.dec.mean_ftf_times"),
                   static_cast<int64_t>(ftf_mean_.mean));
}

void decoder::set_quality_(const std::string& name) {
    TARQ_CHECK_ON(executor_.pair());
    TARQ_LOG(decoder_log, "pixel_req:%1%", name);
    // An empty name keeps the current quality.
    if (name.empty()) return;
    const quality_preset* p = quality_presets;
    // Stops at the matching preset or at the entry with a null name that ends the table; the null
    // test comes first so that no name is compared with null.
    while (p->name && name != p->name)
        ++p;
    // A depth of 0 means there is no format to use. Nothing has been changed up to here, so the
    // previous quality stays fully in force.
    if (p->depth == 0) {
        TARQ_LOG(decoder_log, "invalid pixel format %1%", name);
        return;
    }
    PixelFormat pf;
    pf.bpp = static_cast<uint32_t>(p->bpp);
    pf.depth = static_cast<uint32_t>(p->depth);
    pf.big_endian = 0;
    pf.true_colour = static_cast<uint8_t>(p->true_colour);
    pf.red = {static_cast<uint32_t>(p->red_max), 0, static_cast<uint32_t>(p->red_shift), 0};
    pf.green = {static_cast<uint32_t>(p->green_max), 0, static_cast<uint32_t>(p->green_shift), 0};
    pf.blue = {static_cast<uint32_t>(p->blue_max), 0, static_cast<uint32_t>(p->blue_shift), 0};
    // Done before the comparison below, so that pf has the same finished form as the stored
    // format.
    pf.set_channels();
    // The preset's lossy value counts only together with a JPEG class; with class 0 it is taken as
    // 0 whatever the table says.
    lossy_ = p->jpeg_class != 0 ? static_cast<uint32_t>(p->lossy) : 0;
    jpeg_class_ = static_cast<uint32_t>(p->jpeg_class);
    requested_encoding_ = p->encoding;
    // Two presets may share a pixel format: the lossy value, JPEG class and encoding set above
    // then still change, while the format and the timer's level stay as they are.
    if (pf == requested_format_) return;
    encoding_timer_.switch_state(p->level);
    // Only recorded here; this method itself sends nothing to the other side.
    requested_format_ = pf;
    TARQ_LOG(decoder_log, "requesting encoding format:");
    TARQ_LOG(decoder_log, "  BPP         : %1%", pf.bpp);
    TARQ_LOG(decoder_log, "  color depth : %1%", pf.depth);
    TARQ_LOG(decoder_log, "  enc         : %1%", encoding_name(p->encoding));
}

} // namespace vask
