/*
 * Runs the encoder's life cycle and paces its updates. Public operations such as start and stop
 * post to one executor thread, where start_ takes the driver and whiteboards, replays the settings
 * stored so far and sends the protocol version, and stop_ gives everything back. schedule_update
 * weighs the CPU load and either tries again in 50 ms or posts update_task, which turns an
 * exception from send_update into a stop. The factories are process-wide hooks under one lock,
 * read when an encoder starts.
 */
#include "codec/server/encoder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "codec/common/clock.h"
#include "codec/common/coder_stats.h"
#include "codec/common/debug.h"
#include "codec/common/flags.h"
#include "codec/common/thread_executor.h"
#include "codec/server/pixel_translator.h"
#include "codec/server/rect_encoder_state.h"
#include "codec/server/whiteboard_driver.h"
#include "flags/metrics/stats.h"
#include "foundation/base/clock.h"
#include "foundation/base/mutex.h"
#include "foundation/io/packet.h"
#include "foundation/log/log.h"
#include "foundation/process/process_times.h"
#include "foundation/process/system_info.h"
#include "foundation/task/sequence_checker.h"
#include "foundation/task/task.h"
#include "foundation/task/timed_task.h"

namespace vask {

namespace {

constexpr tarq::log_ctx encoder_log("vask_encoder");
constexpr tarq::log_ctx settings_log("encoder");
constexpr tarq::log_ctx metric_log("vask_encoder::send_metric_data");

// Bounds of the artificial load's period: below 2 ms it is not started, above 100 ms it is cut to
// 100.
constexpr int32_t burn_min_ms = 2;
constexpr int32_t burn_max_ms = 100;
constexpr int64_t burn_run_ms = 24;
constexpr uint64_t cpu_window_ms = 500;
constexpr int64_t throttle_step_ms = 50;
constexpr int32_t throttle_max_retries = 40;
constexpr double busy_one_cpu = 0.45;
constexpr double busy_user = 0.5;

// Built on first use, like the factories below, so a platform can register from its own static
// initialiser.
tarq::rec_mutex& hook_lock() {
    static tarq::rec_mutex lock;
    return lock;
}
desktop_driver_factory& driver_factory() {
    static desktop_driver_factory factory;
    return factory;
}
whiteboard_driver_factory& whiteboard_factory() {
    static whiteboard_driver_factory factory;
    return factory;
}
cpu_sampler_factory& sampler_factory() {
    static cpu_sampler_factory factory;
    return factory;
}

class process_sampler final : public cpu_sampler {
  public:
    process_sampler() : times_(tarq::process_times::create(cpu_window_ms, false)) {}
    void sample() override { times_->sample(); }
    // system goes first here, the reverse of this interface's order.
    void usage(double& user, double& system) override { times_->usage(system, user, false); }

  private:
    std::unique_ptr<tarq::process_times> times_;
};

// A unit that runs f once on its executor; f holds what it needs alive.
template <class F> tarq::exec_fn make_unit(F f) {
    // The unit is two plain function pointers and this heap copy: the first runs it, the second
    // deletes it. Running does not delete, so a unit that is not handed over must be dropped by
    // its maker.
    auto* held = new F(std::move(f));
    return {[](void* a) { (*static_cast<F*>(a))(); }, [](void* a) { delete static_cast<F*>(a); },
            held};
}

// Occupies the encoder's own executor for just over 24 ms a run, so updates queued there wait for
// it.
void cpu_burn() {
    const int64_t t0 = tarq::relative_time();
    double accumulator = 0.0;
    while (tarq::relative_time() - t0 <= burn_run_ms) {
        const double r = std::rand() / 2147483647.0;
        accumulator += std::sin(r) * std::cos(r);
    }
    // The volatile write makes the sum observable, so the compiler cannot drop the loop's
    // arithmetic.
    static volatile double sink;
    sink = sink + accumulator;
}

// printf's "%lf" form: six decimals.
std::string fixed(double v) {
    // snprintf cuts a longer text to 63 characters, so a huge value loses its tail instead of
    // overrunning the buffer.
    char text[64];
    std::snprintf(text, sizeof text, "%lf", v);
    return text;
}

// Scales the mean by a million to whole microseconds: 0.0125 is recorded as 12500.
void record_metric(const char* name, double mean) {
    // Clamped before the conversion: a stall can make one mean huge.
    const double us = std::clamp(mean * 1000000.0, double{INT32_MIN}, double{INT32_MAX});
    add_metric(typed_metric<tarq::metric::kind_us_200000>(name), static_cast<int64_t>(us));
}

} // namespace

// Read when start_ runs, not at creation, so a factory registered between create and start still
// counts.
void set_desktop_driver_factory(desktop_driver_factory factory) {
    tarq::lock_guard guard(hook_lock());
    driver_factory() = std::move(factory);
}

void set_whiteboard_driver_factory(whiteboard_driver_factory factory) {
    tarq::lock_guard guard(hook_lock());
    whiteboard_factory() = std::move(factory);
}

void set_cpu_sampler_factory(cpu_sampler_factory factory) {
    tarq::lock_guard guard(hook_lock());
    sampler_factory() = std::move(factory);
}

// Counts the bits n needs: 8 is 1000 in binary, so 4; 0 gives 0. The unsigned copy shifts in
// zeros, so a negative n ends the loop too, with 32.
int32_t cpu_throttle::binary_digits(int32_t n) {
    int32_t digits = 0;
    for (uint32_t v = static_cast<uint32_t>(n); v != 0; v >>= 1)
        ++digits;
    return digits;
}

bool cpu_throttle::hold(int32_t& retries, double user, double system, bool capped) const {
    // The cap counts in steps of cpu_bits. With 8 CPUs each check adds 4, so after ten holds
    // retries is 40 and the update goes through, about 500 ms late. Uncapped, the hold lasts as
    // long as the load does.
    if (capped && retries >= throttle_max_retries) return false;
    retries += cpu_bits;
    // A single CPU is judged by both shares together; with more, system time is left out and only
    // user time above 0.5 holds.
    return cpu_count < 2 ? user + system > busy_one_cpu : user > busy_user;
}

tarq::refc_obj<encoder> encoder::create(tarq::refc_obj<transport> owner) {
    return tarq::refc_obj<encoder>(new encoder(std::move(owner)));
}

encoder::encoder(tarq::refc_obj<transport> owner) : owner_(std::move(owner)) {
    // At least 1, because a count of 0 would give cpu_bits 0 and retries would never reach the
    // cap.
    throttle_.cpu_count = std::max(1, tarq::get_cpu_count());
    throttle_.cpu_bits = cpu_throttle::binary_digits(throttle_.cpu_count);
    executor_ = create_thread_executor();
    init_debug_mask();
    stats_.log_time = stats_.last_update_time = clock_ms();
    if (flags::cpu_burn_flag.enabled()) {
        char* end = nullptr;
        const std::string text = tarq::get_env("ZARN_VASK_CPU_BURN");
        const long every = std::strtol(text.c_str(), &end, 10);
        // The whole text must be a decimal number of at least 2: "10" gives a run every 10 ms,
        // "500" one every 100 ms, "10ms" or an empty text none.
        if (!text.empty() && end && *end == '\0' && every >= burn_min_ms) {
            const int32_t period = static_cast<int32_t>(std::min<long>(every, burn_max_ms));
            TARQ_LOG(encoder_log, "using cpu burn every: %1%ms", period);
            // The unit captures nothing, so this repeating task does not keep the encoder alive;
            // the destructor cancels it.
            tarq::schedule_task_on(&burn_task_, period, tarq::timer_every, executor_,
                                   make_unit([] { cpu_burn(); }));
        }
    }
}

encoder::~encoder() {
    // No task holds the encoder any more: its last owner stands in for the executor.
    tarq::current_executor_scope sole_owner(executor_);
    if (burn_task_ > 0) tarq::cancel_task(burn_task_);
    stop_thread_executor(executor_);
    sampler_.reset();
    try {
        // An encoder dropped without a stop still releases its driver and closes its owner here.
        // An exception must not leave the destructor.
        stop_();
    } catch (...) {
        tarq::log_dropped("encoder", "stopping at the end; the encoder goes either way");
    }
}

// ---- posting --------------------------------------------------------------------

void encoder::stop() {
    tarq::post_mtask(encoder_log, executor_, this, &encoder::stop_);
}

void encoder::received(netbuf& data) {
    // Counted before the post, so the task cannot run ahead of its own count.
    ++queued_received_;
    tarq::post_mtask(encoder_log, executor_, this, &encoder::received_,
                     netbuf::slice(data, 0, data.size()));
}

// Before start_ has run there is no driver or whiteboard to tell, so the settings are mainly
// stored for start_ to apply again.
void encoder::set_settings(const encoder_settings& settings) {
    tarq::post_mtask(encoder_log, executor_, this, &encoder::apply_settings, settings);
}

void encoder::start() {
    tarq::post_mtask(encoder_log, executor_, this, &encoder::start_);
}

void encoder::notify_driver() {
    tarq::post_task(encoder_log, executor_, [self = tarq::refc_obj<encoder>(this)] {
        // Tested on the executor, where start_ sets driver_ and stop_ clears it; a call outside
        // that span does nothing.
        if (self->driver_) self->driver_->notify();
    });
}

void encoder::set_local_tool(uint8_t buttons) {
    tarq::post_task(encoder_log, executor_, [self = tarq::refc_obj<encoder>(this), buttons] {
        if (self->local_whiteboard_) self->local_whiteboard_->set_local_tool(buttons);
    });
}

// Works on the caller's thread instead of posting, so the error is raised to the caller directly.
void encoder::call_proxy_function(netbuf& packet) {
    std::string name;
    netbuf_packet::pop_string(packet, name);
    TARQ_LOG(encoder_log, "calling proxy function: %1%", name);
    // No function is registered.
    TARQ_LOG(encoder_log, "not found");
    tarq::raise_error_in("call_proxy_function");
}

tarq::refc_obj<desktop_driver> encoder::alloc_desktop_driver(const tarq::executor_pair& executor) {
    TARQ_CHECK_ON(executor_);
    // Copied under the lock and called outside it, so a slow factory blocks neither a registration
    // nor another encoder.
    desktop_driver_factory factory;
    {
        tarq::lock_guard guard(hook_lock());
        factory = driver_factory();
    }
    if (!factory) throw tarq::exception("no desktop driver");
    return factory(executor);
}

tarq::refc_obj<whiteboard_driver> encoder::alloc_whiteboard_driver(bool local) {
    TARQ_CHECK_ON(executor_);
    whiteboard_driver_factory factory;
    {
        tarq::lock_guard guard(hook_lock());
        factory = whiteboard_factory();
    }
    return factory ? factory(local) : tarq::refc_obj<whiteboard_driver>();
}

// ---- life cycle -----------------------------------------------------------------

void encoder::start_() {
    TARQ_CHECK_ON(executor_);
    // A stop that ran first let the transport go: nothing may take a capture driver after it.
    if (!owner_) return;
    TARQ_LOG(encoder_log, "started");
    owner_->user_active(true);
    try {
        driver_ = alloc_desktop_driver(executor_);
        if (!driver_) throw tarq::exception("no desktop driver");
    } catch (const tarq::exception& e) {
        TARQ_LOG(encoder_log, "cannot create desktop driver: %1%", e.what());
        // Closes the owner, which is how the host learns that the start failed; started_ stays
        // false.
        stop_();
        return;
    }
    // The whiteboards exist before the settings are applied, so every
    // setting reaches them; a missing one is skipped.
    remote_whiteboard_ = alloc_whiteboard_driver(false);
    local_whiteboard_ = alloc_whiteboard_driver(true);
    encoder_settings copy = settings_;
    // Settings stored earlier reached no driver or whiteboard. Invalidating them lets the
    // comparisons in apply_settings see changes; the copy is needed because this wipes the
    // originals.
    settings_.invalidate();
    // Put back so that the text counts as unchanged and the owner does not get a second
    // black_screen_end for it.
    settings_.black_screen_text = copy.black_screen_text;
    apply_settings(copy);
    started_ = true;
    cpu_sampler_factory factory;
    {
        tarq::lock_guard guard(hook_lock());
        factory = sampler_factory();
    }
    // With sampler_ left null, schedule_update skips the throttling gate; the same happens when
    // making the sampler fails.
    if (flags::read_skip_throttling.enabled() &&
        tarq::get_env("ZARN_VASK_CPU_THROTTLING") == "false") {
        TARQ_LOG(encoder_log, "not using thread usage monitor");
    } else {
        try {
            sampler_ = factory ? factory() : std::make_unique<process_sampler>();
            TARQ_LOG(encoder_log, "using CPU monitor");
        } catch (const tarq::exception&) {
            TARQ_LOG(encoder_log, "not using thread usage monitor");
        }
    }
    // The handshake only writes into out_; the flush hands it to the owner.
    handshake_.start(out_);
    flush_output();
    TARQ_LOG(encoder_log, "protocol version string sent");
}

void encoder::apply_settings(const encoder_settings& next_in) {
    TARQ_CHECK_ON(executor_);
    // A copy first: a failure below must not lose what was asked for.
    const encoder_settings next = next_in;
    const encoder_settings old = settings_;
    settings_ = next;
    // A changed text clears the on flag, answers a non-empty request with result 0 and leaves the
    // off flag set.
    if (next.black_screen_text != old.black_screen_text) {
        update_flags_ &= ~uint32_t{update_options_black_screen};
        if (!next.black_screen_text.empty()) {
            TARQ_LOG(settings_log, "black screen not supported");
            int32_t result = 0;
            if (owner_) owner_->black_screen_end(&result);
        }
        if ((update_flags_ & update_options_black_screen) == 0)
            update_flags_ |= update_options_black_screen_off;
    }
    if (next.whiteboard_timeout != old.whiteboard_timeout && remote_whiteboard_) {
        TARQ_LOG(settings_log, "setting timeout");
        // Zero or a negative timeout becomes one second.
        const int32_t seconds = std::max(1, next.whiteboard_timeout);
        try {
            remote_whiteboard_->set_timeout(seconds);
        } catch (const tarq::exception&) {
            // The whiteboard keeps its old timeout; the other settings still apply.
        }
    }
    if (flags::update_whiteboard_pointer.enabled() && next.whiteboard_file != old.whiteboard_file &&
        (remote_whiteboard_ || local_whiteboard_)) {
        TARQ_LOG(settings_log, "setting pointer");
        auto pointer = tarq::make_refc<whiteboard_pointer>(next.whiteboard_file);
        each_whiteboard([&](whiteboard_driver& w) { w.set_pointer(pointer); });
    }
    // Only the switch from off to on starts afresh: text kept from before is dropped, so it does
    // not go out late as if it were new.
    if (!old.clipboard_notify && next.clipboard_notify) {
        if (driver_) driver_->clipboard_reset();
        clipboard_pending_ = false;
        clipboard_text_.clear();
    }
    if (driver_) driver_->update(settings_);
}

void encoder::stop_() {
    TARQ_CHECK_ON(executor_);
    // Only the first stop has anything to end; the destructor's own stop finds it done.
    if (stopped_) return;
    // Set before the work, so a stop that throws halfway is not run again by the destructor.
    stopped_ = true;
    // Before the owner closes: its end is what tells the host the stream is over, and the
    // last reference may be dropped on the encoder's thread after the host has shut down.
    if (flags::new_metrics.enabled() && coders_) {
        // means and names run in parallel: a further coder needs an entry in both and a higher
        // loop bound.
        const running_mean* means[] = {&coders_->jpeg_mean, &coders_->zrle_mean,
                                       &coders_->rle_mean};
        const char* names[] = {"vask.enc.jpeg_times_per_1Mpix", "vask.enc.zrle_times_per_1Mpix",
                               "vask.enc.rle_times_per_1Mpix"};
        for (int i = 0; i < 3; ++i) {
            // Skips the nine characters of "vask.enc.", so the log shows "jpeg_times_per_1Mpix".
            TARQ_LOG(metric_log, "%1% : %2%", names[i] + 9, fixed(means[i]->mean * 1000000.0));
            // A count of 0 means the coder measured nothing, and its mean would distort the
            // metric.
            if (means[i]->count != 0) record_metric(names[i], means[i]->mean);
        }
    }
    // Moved into locals first, so the members are already null while the calls below run. The
    // locals let go of their references on return.
    tarq::refc_obj<desktop_driver> driver = std::move(driver_);
    tarq::refc_obj<transport> owner = std::move(owner_);
    tarq::refc_obj<whiteboard_driver> remote = std::move(remote_whiteboard_);
    tarq::refc_obj<whiteboard_driver> local = std::move(local_whiteboard_);
    if (!flags::whiteboard_proxy.enabled() && flags::clear_canvas_at_end.enabled()) {
        for (whiteboard_driver* w : {remote.raw(), local.raw()})
            if (w) w->stop();
    }
    // With the flag on the black-screen object would go with the session; this
    // platform never makes one (apply_settings), so there is none to switch off.
    if (flags::black_screen_at_end.enabled() && debug_on(debug_encoder))
        TARQ_LOG(encoder_log, "no black screen to release");
    TARQ_LOG(encoder_log, "stopping encoder: %1%", static_cast<bool>(driver));
    if (driver) {
        // Whatever the viewer still holds down is released through the driver, so this has to come
        // before the driver stops.
        remote_input_.release_held(driver.raw());
        driver->stop();
    }
    if (owner) owner->close();
    // Without a driver no frame was grabbed, so there are no figures worth logging.
    if (driver) {
        TARQ_LOG(encoder_log, "encoding stats:");
        TARQ_LOG(encoder_log, "  encoding: %1% ms/frame",
                 fixed(stats_.encode_times.lifetime_mean()));
        TARQ_LOG(encoder_log, "  encoding: %1% bytes/frame",
                 fixed(stats_.update_bytes.lifetime_mean()));
        // Without coders the three lines below print -1, which sets them apart from a measured 0.
        const bool coders = static_cast<bool>(coders_);
        TARQ_LOG(encoder_log, "  jpeg_times: %1% ms/frame",
                 fixed(coders ? coders_->jpeg_times.lifetime_mean() : -1.0));
        TARQ_LOG(encoder_log, "  rle_bytes: %1% ms/frame",
                 fixed(coders ? coders_->rle_bytes.lifetime_mean() : -1.0));
        TARQ_LOG(encoder_log, "  zrle_times: %1% ms/frame",
                 fixed(coders ? coders_->zrle_times.lifetime_mean() : -1.0));
    }
}

void encoder::flush_output() {
    TARQ_CHECK_ON(executor_);
    // Taken before the owner is tested, so output written after a stop is discarded.
    netbuf out = out_.take_buffer();
    if (!out.empty() && owner_) owner_->send(out);
}

// ---- update scheduling ----------------------------------------------------------

void encoder::post_update(int64_t delay_ms) {
    TARQ_CHECK_ON(executor_);
    // Makes schedule_update return at once while this update is pending.
    update_scheduled_ = true;
    auto unit = make_unit([self = tarq::refc_obj<encoder>(this)] { self->update_task(); });
    if (delay_ms <= 0) {
        tarq::post_mtask(encoder_log, executor_, this, &encoder::update_task);
        // The posted task holds its own reference to the encoder; this frees the unused unit and
        // the reference inside it.
        unit.drop();
        return;
    }
    try {
        tarq::schedule_task_on(nullptr, tarq::relative_time() + delay_ms, tarq::timer_once_at,
                               executor_, unit);
    } catch (...) {
        // A failed schedule leaves the unit here; undropped, its reference would keep the encoder
        // alive for good.
        unit.drop();
        throw;
    }
}

void encoder::schedule_update(int32_t retries) {
    TARQ_CHECK_ON(executor_);
    // Also ends a delayed retry that wakes while an update posted by another call is pending.
    if (update_scheduled_) return;
    if (sampler_) {
        // Both start at 0 whichever way the CPU-times flag is set: a sampler
        // that fills neither must not leave them indeterminate. The flag's own
        // reset is then the same value again.
        double user = 0, system = 0;
        // Sampled on each attempt, so a retry judges the load anew.
        sampler_->sample();
        if (flags::fix_cpu_times.enabled()) user = system = 0;
        sampler_->usage(user, system);
        if (debug_on(debug_encoder))
            TARQ_LOG(encoder_log, "cpu times: %1%+%2%", fixed(user), fixed(system));
        // hold raises retries before the lambda below copies it, so the next attempt continues the
        // count.
        if (throttle_.hold(retries, user, system, flags::change_throttling.enabled())) {
            stats_.delay_times.add(throttle_step_ms);
            auto unit = make_unit([self = tarq::refc_obj<encoder>(this), retries] {
                self->schedule_update(retries);
            });
            try {
                tarq::schedule_task_on(nullptr, tarq::relative_time() + throttle_step_ms,
                                       tarq::timer_once_at, executor_, unit);
            } catch (...) {
                unit.drop();
                throw;
            }
            return;
        }
    }
    user_active_check(false);
    post_update(0);
}

// Comes back in 50 ms straight to update_task, without passing the CPU gate of schedule_update
// again.
void encoder::wait_for_update() {
    TARQ_CHECK_ON(executor_);
    if (debug_on(debug_encoder)) TARQ_LOG(encoder_log, "waiting for update");
    stats_.delay_times.add(throttle_step_ms);
    post_update(throttle_step_ms);
}

void encoder::update_task() {
    TARQ_CHECK_ON(executor_);
    try {
        send_update();
    } catch (const tarq::exception& e) {
        TARQ_LOG(encoder_log, "error %1%", e.what());
        stop_();
    } catch (...) {
        // desktop_frame::grab_error is no tarq::exception: one that escaped send_update would land
        // here and end the stream, so its delay or pause must be handled further in.
        TARQ_LOG(encoder_log, "unknown error");
        stop_();
    }
}

} // namespace vask
