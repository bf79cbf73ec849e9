/*
 * Serves and reads the CLIPBOARD selection of an X server from one pool thread that uses two
 * connections. The public operations queue a call, wake that thread through a pipe and block until
 * the call is done or a time limit passes. Connection A owns the selection and answers other
 * clients; connection B asks the current owner for its text. Published text is kept in the X
 * server's cut buffer, while cache_ remembers the last text on the caller's side, so that a
 * reading can be told from a change.
 */
#include "linux/lnx_clip_impl.h"
#include "linux/x_io_error.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <atomic>
#include <deque>

#include "codec/common/debug.h"
#include "codec/common/wire_limits.h"
#include "foundation/base/clock.h"
#include "foundation/base/mutex.h"
#include "foundation/base/semaphore.h"
#include "foundation/log/log.h"
#include "foundation/task/task.h"
#include "foundation/task/thread_pool.h"
#include "linux/wake_pipe.h"
#include "linux/x_error_trap.h"
#include "linux/x_selection.h"

namespace vask_linux {

namespace {

const tarq::log_ctx clip_log("lnx_clipboard");

// How long a reading waits for the owner of CLIPBOARD, and how long an
// operation waits for the worker (which includes that).
constexpr int64_t owner_answer_ms = 2000;
// Longer than owner_answer_ms, so a reading that waits the full 2000 ms for the owner still has
// 1000 ms to report back before its caller gives up.
constexpr int64_t worker_answer_ms = 3000;
constexpr int64_t pool_idle_ms = 2000;

// Clipboard text never reaches the log; its place in a line shows this instead.
constexpr const char* hidden = "-";

bool clip_debug() {
    return vask::debug_on(vask::debug_clipboard);
}

bool lnx_debug() {
    return vask::debug_on(vask::debug_lnx);
}

// Decided once per process, as the older driver always did.
bool x_available() {
    static const bool available = [] {
        Display* probe = vask_linux::open_display();
        if (probe) vask_linux::close_display(probe);
        return probe != nullptr;
    }();
    return available;
}

// One operation handed to the worker.
struct clip_call {
    enum kind_t { publish, read } kind = read;
    std::string text; // publish: the text; read: the answer
    bool ok = false;  // publish: ownership taken; read: the owner answered usably
    // Posted after ok and text are final; callers look at those two only when their wait
    // succeeded.
    tarq::semaphore done{1, 0};
};

} // namespace

class lnx_clip_impl::worker : public tarq::refc_obj_class {
  public:
    worker();
    ~worker() override;
    worker(const worker&) = delete;
    worker& operator=(const worker&) = delete;

    void run();
    // Queues the call; false when the worker did not finish it in time.
    bool submit(const std::shared_ptr<clip_call>& call);
    void stop();
    // Returned as a shared copy because it is waited on after the worker, and its own member with
    // it, may be gone.
    std::shared_ptr<tarq::semaphore> closed() const { return closed_; }

  private:
    void close_displays();
    void serve_events();
    void answer(const XSelectionRequestEvent& request);
    void publish(clip_call& call);
    void read_selection(clip_call& call);
    bool wait_for_notify(XSelectionEvent& reply);

    Display* display_a_ = nullptr;
    Display* display_b_ = nullptr;
    Window window_a_ = 0;
    Window window_b_ = 0;
    Atom clipboard_ = 0, compound_text_ = 0, utf8_string_ = 0, targets_ = 0, incr_ = 0;
    // Limit for one property write; publish and answer both keep to it.
    std::size_t max_served_bytes_ = 0;
    wake_pipe wake_{"lnx_clip_impl"};
    // Guards calls_ alone. The displays are used by the constructor, then by the thread in run(),
    // and closed by the destructor.
    tarq::rec_mutex lock_;
    std::deque<std::shared_ptr<clip_call>> calls_;
    // Set from the start: a loop that began after stop() must not run on.
    std::atomic<bool> running_{true};
    std::shared_ptr<tarq::semaphore> closed_ = std::make_shared<tarq::semaphore>(1, 0);
};

lnx_clip_impl::worker::worker() {
    display_b_ = vask_linux::open_display();
    display_a_ = vask_linux::open_display();
    if (!display_a_ || !display_b_) {
        // A constructor that throws gets no destructor call, so whichever connection did open is
        // closed here.
        close_displays();
        throw tarq::exception::error_from_errno("lnx_clip_impl", "XOpenDisplay");
    }
    for (auto [display, window] :
         {std::pair{display_a_, &window_a_}, std::pair{display_b_, &window_b_}}) {
        *window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
        XSelectInput(display, *window, PropertyChangeMask);
    }
    // Interned here rather than once per process: a later X server has other atoms.
    clipboard_ = XInternAtom(display_a_, "CLIPBOARD", False);
    // Atoms belong to the server, not to a connection, so those interned through A are valid in
    // requests on B.
    compound_text_ = XInternAtom(display_a_, "COMPOUND_TEXT", False);
    utf8_string_ = XInternAtom(display_a_, "UTF8_STRING", False);
    targets_ = XInternAtom(display_a_, "TARGETS", False);
    incr_ = XInternAtom(display_a_, "INCR", False);
    max_served_bytes_ = max_property_bytes(display_a_);
    XSync(display_a_, False);
    XSync(display_b_, False);
}

lnx_clip_impl::worker::~worker() {
    close_displays();
    // Posted last: whoever waits on it takes it to mean that both connections are closed.
    closed_->post();
}

void lnx_clip_impl::worker::close_displays() {
    if (display_a_) vask_linux::close_display(display_a_);
    if (display_b_) vask_linux::close_display(display_b_);
}

void lnx_clip_impl::worker::stop() {
    // The flag is cleared before the wake, so the loop finds it clear when the pipe rouses it.
    running_ = false;
    wake_.post('X');
}

// Giving up does not withdraw the call: the worker may still run it later, and a publish that
// timed out can still take the selection. Shared ownership keeps the call alive for that.
bool lnx_clip_impl::worker::submit(const std::shared_ptr<clip_call>& call) {
    {
        tarq::lock_guard guard(lock_);
        calls_.push_back(call);
    }
    // Posted after the push, so a wake never precedes the call it announces. If the worker has
    // already taken the call while draining, the extra wake just finds an empty queue.
    wake_.post('c');
    return call->done.wait_for(worker_answer_ms);
}

void lnx_clip_impl::worker::run() {
    serve_events();
    while (running_) {
        bool a_ready = false, pipe_ready = false;
        // A lost server's descriptor stays readable: only calls are served then.
        const int fd = display_lost(display_a_) ? -1 : ConnectionNumber(display_a_);
        if (!wake_.wait(fd, -1, a_ready, pipe_ready)) continue;
        if (a_ready) serve_events();
        if (!pipe_ready) continue;
        // The pipe is emptied before the queue. A call pushed after the queue was seen empty then
        // leaves its own wake behind; in the other order that wake could be swallowed and the call
        // would sit there until the next one.
        wake_.take();
        for (;;) {
            std::shared_ptr<clip_call> call;
            {
                // Held only to take one call out, so submit() is not blocked while a slow reading
                // runs.
                tarq::lock_guard guard(lock_);
                if (calls_.empty()) break;
                call = std::move(calls_.front());
                calls_.pop_front();
            }
            if (call->kind == clip_call::publish)
                publish(*call);
            else
                read_selection(*call);
            call->done.post();
        }
    }
}

void lnx_clip_impl::worker::serve_events() {
    while (XPending(display_a_)) {
        XEvent event;
        XNextEvent(display_a_, &event);
        if (clip_debug()) TARQ_LOG(clip_log, "next event");
        if (event.type == SelectionRequest) {
            if (clip_debug()) TARQ_LOG(clip_log, "req");
            answer(event.xselectionrequest);
        } else if (event.type == SelectionClear) {
            // There is nothing to give up, since ownership is not recorded here; the next get()
            // asks the new owner and compares its text.
            if (clip_debug()) TARQ_LOG(clip_log, "clear selection");
        }
    }
}

void lnx_clip_impl::worker::answer(const XSelectionRequestEvent& request) {
    // The requestor's window may have vanished by now, and Xlib's default handler ends the process
    // on such an error.
    x_error_trap trap(display_a_);
    const Atom property = answer_property(request);
    bool served = false;
    if (request.target == targets_) {
        if (clip_debug()) TARQ_LOG(clip_log, "request->target");
        // Xlib takes format 32 data as an array of long, even where long has 64 bits: three atoms
        // are then 24 bytes here and 12 in the request.
        const long offered[] = {XA_STRING, static_cast<long>(utf8_string_),
                                static_cast<long>(compound_text_)};
        XChangeProperty(display_a_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(offered), 3);
        served = true;
    } else if (request.target == XA_STRING || request.target == utf8_string_ ||
               request.target == compound_text_) {
        int length = 0;
        char* bytes = XFetchBytes(display_a_, &length);
        if (clip_debug()) TARQ_LOG(clip_log, "fetch bytes");
        // An oversized text was stored by publish() with length 0, so it ends here as a refusal.
        if (bytes && length > 0 && static_cast<std::size_t>(length) <= max_served_bytes_) {
            XChangeProperty(display_a_, request.requestor, property, request.target, 8,
                            PropModeReplace, reinterpret_cast<const unsigned char*>(bytes), length);
            served = true;
        }
        if (bytes) XFree(bytes);
    }
    // A refusal names no property (ICCCM).
    send_selection_notify(display_a_, request, served ? property : None);
    // The property is written before the notify because the requestor reads it on that event. The
    // flush sends both now, as the thread may sleep next.
    XFlush(display_a_);
}

void lnx_clip_impl::worker::publish(clip_call& call) {
    x_error_trap trap(display_a_);
    // A text too large for one request would leave the older one in the buffer.
    const std::size_t length = call.text.size() <= max_served_bytes_ ? call.text.size() : 0;
    // Stored before the selection is claimed, so the first request to the new owner already finds
    // this text.
    XStoreBytes(display_a_, call.text.data(), static_cast<int>(length));
    XSetSelectionOwner(display_a_, clipboard_, window_a_, CurrentTime);
    // Asking the server also confirms the claim: another client may have taken the selection in
    // between, and then ok is false.
    call.ok = XGetSelectionOwner(display_a_, clipboard_) == window_a_;
}

// There are three outcomes: ok with the text; ok with an empty text when there is no owner, the
// owner refuses or the data is not in format 8; and not ok when the owner is silent or the text
// did not arrive whole.
void lnx_clip_impl::worker::read_selection(clip_call& call) {
    x_error_trap trap(display_b_);
    // Property changes of earlier readings are of no interest.
    while (XPending(display_b_)) {
        // This also drops a SelectionNotify that came after an earlier reading timed out;
        // wait_for_notify() would take it for the answer to this one.
        XEvent stale;
        XNextEvent(display_b_, &stale);
    }
    call.ok = false;
    call.text.clear();
    const Window owner = XGetSelectionOwner(display_b_, clipboard_);
    if (clip_debug()) TARQ_LOG(clip_log, "got sel owner");
    if (owner == None) {
        if (lnx_debug()) TARQ_LOG(clip_log, "NO OWNER");
        call.ok = true;
        return;
    }
    XConvertSelection(display_b_, clipboard_, utf8_string_, clipboard_, window_b_, CurrentTime);
    XFlush(display_b_);
    XSelectionEvent reply{};
    if (!wait_for_notify(reply)) {
        TARQ_LOG(clip_log, "no answer from the clipboard owner");
        return;
    }
    if (reply.property == None) {
        call.ok = true; // refused: the clipboard holds no text
        return;
    }
    x_property value;
    if (!take_property(display_b_, window_b_, clipboard_, vask::max_cut_text_bytes, value) ||
        value.type == incr_) {
        // Not received whole (too large, or an INCR transfer): no change.
        TARQ_LOG(clip_log, "clipboard text not received");
        return;
    }
    call.ok = true;
    // Taken as a C string, so the text ends at the first zero byte: a, b, 0, c gives "ab".
    if (value.format == 8) call.text.assign(value.bytes.c_str());
    if (clip_debug()) TARQ_LOG(clip_log, "got data %1%", call.text.size());
}

bool lnx_clip_impl::worker::wait_for_notify(XSelectionEvent& reply) {
    // A fixed end time, so traffic on either connection does not prolong the wait: if 500 ms went
    // on other events, the next poll gets at most 1500.
    const int64_t deadline = tarq::relative_time() + owner_answer_ms;
    for (;;) {
        // Xlib's own queue is emptied before polling, because an event already read from the
        // socket would not make poll return.
        while (XPending(display_b_)) {
            XEvent event;
            XNextEvent(display_b_, &event);
            if (clip_debug()) TARQ_LOG(clip_log, "waiting for response");
            if (event.type == SelectionNotify && event.xselection.requestor == window_b_) {
                reply = event.xselection;
                return true;
            }
        }
        const int64_t left = deadline - tarq::relative_time();
        if (left <= 0) return false;
        // The owner may be this driver's own connection A.
        pollfd p[2] = {{ConnectionNumber(display_a_), POLLIN, 0},
                       {ConnectionNumber(display_b_), POLLIN, 0}};
        // After a set(), the answer must come from this very thread; without serving A here,
        // reading back the driver's own text would run into the deadline. A poll that fails or
        // times out just leads to another look at the clock.
        if (poll(p, 2, static_cast<int>(left)) > 0 && (p[0].revents & POLLIN) != 0) serve_events();
    }
}

tarq::refc_obj<vask::clipboard_driver> lnx_clip_impl::create() {
    if (lnx_debug()) TARQ_LOG(clip_log, "%1%", "deprecated_clipboard_driver");
    if (!x_available()) return {};
    tarq::refc_obj<worker> w;
    try {
        // The connections are opened on the caller's thread, so a failure is known here and gives
        // an empty result before any pool exists.
        w = tarq::make_refc<worker>();
    } catch (const tarq::exception& e) {
        TARQ_LOG(clip_log, "%1%", std::string(e.what()));
        return {};
    }
    return tarq::refc_obj<vask::clipboard_driver>(new lnx_clip_impl(std::move(w)));
}

lnx_clip_impl::lnx_clip_impl(tarq::refc_obj<worker> w)
    : executor_(std::make_unique<tarq::thread_pool>(1, pool_idle_ms)), worker_(std::move(w)) {
    // Nonzero flags make get() report a change whatever the text, so a first reading counts even
    // when the clipboard is as empty as cache_.
    cache_.flags = 1;
    // run() keeps the pool's thread until stop(), so calls are handled one at a time in the order
    // queued.
    tarq::post_mtask(clip_log, executor_->pair(), worker_, &worker::run);
}

lnx_clip_impl::~lnx_clip_impl() {
    // As the newer driver: the connections go before the driver does.
    const std::shared_ptr<tarq::semaphore> closed = worker_->closed();
    worker_->stop();
    // This reference must go before the wait: closed is posted by the worker's destructor, which
    // cannot run while it is held.
    worker_.reset();
    closed->wait_for(worker_answer_ms);
}

void lnx_clip_impl::set(const std::string& text) {
    if (clip_debug()) TARQ_LOG(clip_log, "%1%: %2%[%3%]", "clipboard_set", hidden, text.size());
    auto call = std::make_shared<clip_call>();
    call->kind = clip_call::publish;
    call->text = text;
    const bool owned = worker_->submit(call) && call->ok;
    // Remembered even when ownership was not gained. After set("abc"), a get() that reads "abc"
    // back is no change, while "xyz" from another client is.
    vask::cut_text::assign(cache_, text);
    if (clip_debug()) TARQ_LOG(clip_log, "%1% ownership", owned ? "have" : "don't have");
}

// text is written only when the result is true. A clipboard that lost its owner counts as a
// change: with "abc" in cache_, the empty answer differs and text becomes empty.
bool lnx_clip_impl::get(std::string& text) {
    if (lnx_debug()) TARQ_LOG(clip_log, "%1%: %2%", "clipboard_get", hidden);
    auto call = std::make_shared<clip_call>();
    // An owner that does not answer is no change, not an empty clipboard.
    const bool changed =
        worker_->submit(call) && call->ok && (cache_.flags != 0 || cache_.text != call->text);
    if (clip_debug()) TARQ_LOG(clip_log, "clip changed: %1%", changed);
    if (!changed) return false;
    vask::cut_text::assign(cache_, call->text);
    text = call->text;
    return true;
}

// Takes the present text as known without reporting it, so the next get() compares against this
// state; a failed reading leaves cache_ as it was.
void lnx_clip_impl::refresh() {
    auto call = std::make_shared<clip_call>();
    if (worker_->submit(call) && call->ok) vask::cut_text::assign(cache_, call->text);
}

} // namespace vask_linux
