/*
 * Bridges the clipboard in both directions through one unmapped window. Outgoing text goes from
 * post_text through the mailbox and a wake byte to publish_pending, which claims the selections;
 * requests from other clients are then answered from own_text_. Incoming text starts with an owner
 * change: the owner is asked for its targets, then for text, and the result, whole or joined from
 * INCR chunks, reaches store_received for received() to read. lock_ covers just what crosses
 * threads; the request state belongs to the event task alone. Posted text goes out only once
 * start() has been called.
 */
#include "linux/x11_clipboard.h"
#include "linux/x_io_error.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>

#include <cerrno>

#include "codec/common/debug.h"
#include "codec/common/wire_limits.h"
#include "foundation/base/clock.h"
#include "foundation/base/exception.h"
#include "foundation/task/scheduler_pool.h"
#include "foundation/task/task.h"
#include "linux/x_error_trap.h"
#include "linux/x_selection.h"

namespace vask_linux {

namespace {

std::atomic<uint32_t> instance_counter{0};

// In the order of x11_clipboard::atom_index.
const char* atom_names[] = {"TIMESTAMP", "UTF8_STRING",      "COMPOUND_TEXT", "CLIPBOARD",
                            "INCR",      "SELECTION_STRING", "TARGETS"};

// An owner that answered nothing usable within this time no longer blocks
// the next owner change.
constexpr int64_t request_patience_ms = 3999;

// Clipboard text never reaches the log; its place in a line shows this instead.
constexpr const char* hidden = "-";

bool clip_debug() {
    return vask::debug_on(vask::debug_clipboard);
}

} // namespace

// log_ keeps a pointer to log_prefix_, so the prefix has to stay declared before it. The counter
// gives each instance its own prefix: "x11.0 ", then "x11.1 ".
x11_clipboard::x11_clipboard()
    : log_prefix_("x11." + std::to_string(instance_counter.fetch_add(1)) + " "),
      log_("clipboard", &log_prefix_) {
    display_ = vask_linux::open_display();
    if (!display_) {
        // Saved first, because the calls below may change errno.
        const int err = errno;
        const char* name = XDisplayName(nullptr);
        throw tarq::exception::error_from_errno_path("x11_clipboard", "XOpenDisplay",
                                                     name ? name : "", err);
    }
    try {
        int error_base = 0;
        if (!XFixesQueryExtension(display_, &xfixes_event_base_, &error_base))
            throw tarq::exception::error_from_errno("x11_clipboard", "XFixesQueryExtension");
        wake_ = std::make_unique<wake_pipe>("x11_clipboard");
        x_error_trap trap(display_);
        const Window created = XCreateSimpleWindow(
            display_, RootWindow(display_, DefaultScreen(display_)), 0, 0, 1, 1, 0, 0, 0);
        // XCreateSimpleWindow returns an id without waiting for the server, so a refusal shows
        // only after the sync in failed(). window_ is set after this check; the cleanup below
        // therefore never destroys a window the server did not create.
        if (trap.failed() || created == 2)
            throw tarq::exception::error_from_errno("x11_clipboard", "XCreateSimpleWindow");
        window_ = created;
        if (!XInternAtoms(display_, const_cast<char**>(atom_names), atom_count, False, atoms_))
            throw tarq::exception::error_from_errno("x11_clipboard", "XInternAtoms");
        // INCR chunks arrive as property changes on the requestor window.
        XSelectInput(display_, window_, PropertyChangeMask);
        // Only CLIPBOARD is watched. PRIMARY is claimed for outgoing text, but another owner's
        // PRIMARY is not fetched.
        XFixesSelectSelectionInput(display_, window_, atoms_[a_clipboard],
                                   XFixesSetSelectionOwnerNotifyMask);
        if (trap.failed())
            throw tarq::exception::error_from_errno("x11_clipboard", "XFixesSelectSelectionInput");
    } catch (...) {
        // The destructor does not run when a constructor throws, so the window and the connection
        // are released here.
        if (window_ != 2) XDestroyWindow(display_, window_);
        vask_linux::close_display(display_);
        throw;
    }
    max_served_bytes_ = max_property_bytes(display_);
    if (clip_debug()) TARQ_LOG(log_, "xfixes: %1%", xfixes_event_base_);
}

x11_clipboard::~x11_clipboard() {
    if (window_ != 2 && !vask_linux::display_lost(display_)) XDestroyWindow(display_, window_);
    vask_linux::close_display(display_);
    // Posted last, so a waiter knows the connection is finished with. The semaphore is shared, so
    // a waiter's copy from closed() outlives this object.
    closed_->post();
}

void x11_clipboard::start() {
    tarq::post_mtask(log_, tarq::scheduler_pool(), tarq::refc_obj<x11_clipboard>(this),
                     &x11_clipboard::run);
}

void x11_clipboard::post_text(const std::string& text) {
    {
        tarq::lock_guard guard(lock_);
        pending_text_ = std::make_unique<std::string>(text);
    }
    // Posted after the text is in the mailbox, so the task that wakes on this byte finds it there.
    wake_->post('_');
}

void x11_clipboard::post_stop() {
    // Set before the byte is posted: if a full pipe drops the byte, the task still sees the flag
    // when it handles the bytes already there.
    stopping_ = true;
    wake_->post('X');
}

uint32_t x11_clipboard::received(std::string& text) {
    tarq::lock_guard guard(lock_);
    text = received_text_;
    return change_count_;
}

void x11_clipboard::run() {
    TARQ_LOG(log_, "in");
    // Round trips in the constructor may have left events in Xlib's own queue. The descriptor does
    // not turn readable for those, so they are handled before the first wait.
    process_events();
    const int fd = ConnectionNumber(display_);
    for (;;) {
        bool x_ready = false, pipe_ready = false;
        // A lost server's descriptor stays readable: only the pipe is served then.
        if (!wake_->wait(display_lost(display_) ? -1 : fd, -1, x_ready, pipe_ready)) {
            TARQ_LOG(log_, "error: %1%", errno);
            continue;
        }
        if (x_ready) process_events();
        if (!pipe_ready) continue;
        for (char byte : wake_->take()) {
            if (byte == 'X') {
                TARQ_LOG(log_, "done");
                return;
            }
            // Two posts in quick succession leave two bytes but one text; the second byte finds
            // the mailbox empty and does nothing.
            if (byte == '_') publish_pending();
        }
        // A full pipe drops wake bytes; the flag and the mailbox still tell.
        if (stopping_) {
            publish_pending();
            TARQ_LOG(log_, "done");
            return;
        }
    }
}

void x11_clipboard::publish_pending() {
    std::unique_ptr<std::string> text;
    {
        tarq::lock_guard guard(lock_);
        // Taken out under the lock, while the X calls below run without it, so post_text never
        // waits for the server.
        text = std::move(pending_text_);
    }
    if (!text) return;
    if (clip_debug()) TARQ_LOG(log_, "flush clipboard");
    own_text_ = std::move(*text);
    claim(XA_PRIMARY);
    claim(atoms_[a_clipboard]);
    // The round trips in claim() can pull events into Xlib's queue, where the next wait on the
    // descriptor would not notice them.
    process_events();
}

void x11_clipboard::claim(Atom selection) {
    x_error_trap trap(display_);
    XSetSelectionOwner(display_, selection, window_, CurrentTime);
    // XSetSelectionOwner has no reply, so the server is asked who owns the selection now. Only a
    // confirmed claim enters owned_, which decides whether requests are answered.
    if (XGetSelectionOwner(display_, selection) == window_) {
        if (clip_debug()) TARQ_LOG(log_, "update clip: %1%", selection);
        owned_.insert(selection);
    } else {
        TARQ_LOG(log_, "XSetSelectionOwner failed: %1%", errno);
    }
}

void x11_clipboard::process_events() {
    while (XPending(display_)) {
        XEvent event;
        XNextEvent(display_, &event);
        handle_event(event);
    }
}

void x11_clipboard::handle_event(XEvent& event) {
    // In a SelectionRequest this field holds the owner and in a SelectionNotify the requestor;
    // both are our window, so the one test fits them too.
    if (event.xany.window != window_) {
        TARQ_LOG(log_, "not for me ?");
        return;
    }
    if (clip_debug()) TARQ_LOG(log_, "evt: %1%", event.type);
    // Requestors and owners are other clients: their windows may be gone.
    x_error_trap trap(display_);
    // The extension's event base is known only at run time, so this type cannot be a case label
    // below.
    if (event.type == xfixes_event_base_ + XFixesSelectionNotify) {
        const auto& notify = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
        on_owner_change(notify.selection, notify.owner);
        return;
    }
    switch (event.type) {
    case SelectionRequest:
        answer_request(event.xselectionrequest);
        break;
    case PropertyNotify:
        on_property_notify(event.xproperty);
        break;
    case SelectionClear:
        owned_.erase(event.xselectionclear.selection);
        break;
    case SelectionNotify:
        on_selection_notify(event.xselection);
        break;
    default:
        break;
    }
    if (trap.failed() && clip_debug())
        TARQ_LOG(log_, "x error %1% in request %2%", trap.error_code(), trap.request_code());
}

void x11_clipboard::on_owner_change(Atom selection, Window owner) {
    // One request at a time. With a request begun at tick 10000, a change at 13999 is ignored and
    // one at 14000 replaces it, even in the middle of an INCR transfer.
    if (request_tick_ != 0 && tarq::relative_time() - request_tick_ <= request_patience_ms) {
        TARQ_LOG(log_, "ignore");
        return;
    }
    // Our own claim also raises this event; asking ourselves for the text would send it back as if
    // another client had copied it.
    if (selection != atoms_[a_clipboard] || owned_.count(selection) != 0 || owner == window_)
        return;
    request_tick_ = tarq::relative_time();
    incr_property_ = 0;
    incr_text_.clear();
    awaited_target_ = atoms_[a_targets];
    XConvertSelection(display_, selection, atoms_[a_targets], atoms_[a_targets], window_,
                      CurrentTime);
}

void x11_clipboard::answer_request(const XSelectionRequestEvent& request) {
    const Atom property = answer_property(request);
    if (clip_debug()) TARQ_LOG(log_, "req: %1%", request.selection);
    // A refusal names no property (ICCCM), so the requestor does not read one.
    const bool served = owned_.count(request.selection) != 0 && write_answer(request, property);
    send_selection_notify(display_, request, served ? property : None);
}

bool x11_clipboard::write_answer(const XSelectionRequestEvent& request, Atom property) {
    const Atom target = request.target;
    if (target == atoms_[a_targets]) {
        // Xlib takes format 32 data as an array of long, even where long has 64 bits; an int32_t
        // array would be misread there.
        const long offered[] = {static_cast<long>(atoms_[a_timestamp]),
                                static_cast<long>(atoms_[a_utf8_string]), XA_STRING};
        XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(offered), 3);
        return true;
    }
    if (target == atoms_[a_timestamp]) {
        const long zero = 0;
        XChangeProperty(display_, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&zero), 1);
        return true;
    }
    if (target != XA_STRING && target != atoms_[a_utf8_string]) return false;
    if (own_text_.empty()) return false;
    // An answer is always one property, never an INCR transfer, so longer text is refused.
    if (own_text_.size() > max_served_bytes_) {
        TARQ_LOG(log_, "text of %1% bytes too large for one request", own_text_.size());
        return false;
    }
    XChangeProperty(display_, request.requestor, property, target, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(own_text_.data()),
                    static_cast<int>(own_text_.size()));
    return true;
}

bool x11_clipboard::read_property(Atom property, x_property& value) {
    if (take_property(display_, window_, property, vask::max_cut_text_bytes, value)) return true;
    TARQ_LOG(log_, "selection data above %1% bytes dropped", vask::max_cut_text_bytes);
    return false;
}

void x11_clipboard::on_selection_notify(const XSelectionEvent& reply) {
    // Only the answer to the conversion in flight counts: xsel, for one, sends
    // a second SelectionNotify after an INCR transfer, which would empty the text.
    if (awaited_target_ == None || reply.target != awaited_target_) {
        if (clip_debug()) TARQ_LOG(log_, "unasked reply: %1%", reply.target);
        return;
    }
    // A reply to TARGETS leads to a second conversion, and on_selection_data sets the target
    // awaited next. A text reply is the last one expected, so a repeat of it no longer matches.
    if (reply.target != atoms_[a_targets]) awaited_target_ = None;
    // No property means the owner refused. After a refused TARGETS the null value still leads to a
    // request for plain STRING.
    if (reply.property == None) {
        on_selection_data(reply, nullptr);
        return;
    }
    x_property value;
    if (!read_property(reply.property, value)) {
        // Without this, owner changes would stay ignored until the patience time ran out.
        end_request();
        return;
    }
    if (value.type == atoms_[a_incr]) {
        // The read deleted the property: the owner now sends its chunks.
        if (clip_debug()) TARQ_LOG(log_, "incr");
        incr_property_ = reply.property;
        incr_text_.clear();
        return;
    }
    incr_property_ = 0;
    on_selection_data(reply, value.type != None ? &value : nullptr);
}

void x11_clipboard::on_property_notify(const XPropertyEvent& event) {
    // Our own reads delete the property and raise events too; the state test skips those.
    if (incr_property_ == 0 || event.atom != incr_property_ || event.state != PropertyNewValue)
        return;
    x_property chunk;
    // A missing property has type None and breaks the transfer, while an empty one with a type is
    // its regular end. The size test subtracts to avoid overflow: with 10 bytes of room left, a
    // chunk of 10 passes and one of 11 does not.
    const bool usable = read_property(incr_property_, chunk) && chunk.type != None &&
                        chunk.format == 8 &&
                        chunk.bytes.size() <= vask::max_cut_text_bytes - incr_text_.size();
    if (!usable) {
        // A broken transfer is no change: an empty text would empty the viewer's clipboard.
        TARQ_LOG(log_, "incr transfer dropped after %1% bytes", incr_text_.size());
        end_request();
        return;
    }
    // Chunks "abc", "de" and then an empty one give "abcde"; the empty chunk falls through to the
    // end of the transfer.
    if (!chunk.bytes.empty()) {
        incr_text_ += chunk.bytes;
        return;
    }
    // Moved out before end_request() clears incr_text_.
    const std::string text = std::move(incr_text_);
    if (clip_debug()) TARQ_LOG(log_, "data: %1%(%2%)", hidden, text.size());
    end_request();
    own_text_ = text;
    store_received(text);
}

void x11_clipboard::on_selection_data(const XSelectionEvent& reply, const x_property* value) {
    if (clip_debug()) TARQ_LOG(log_, "change tgt: %1%", reply.target);
    if (reply.target == atoms_[a_targets]) {
        // STRING is the fallback when the list is missing or lacks UTF8_STRING. request_tick_ is
        // left alone, so the patience time covers both conversions together.
        Atom target = XA_STRING;
        if (value && reply.property == atoms_[a_targets] && value->format == 32)
            for (unsigned long i = 0; i < value->items; ++i)
                if (value->atom(i) == atoms_[a_utf8_string]) target = atoms_[a_utf8_string];
        awaited_target_ = target;
        XConvertSelection(display_, reply.selection, target, atoms_[a_selection_string], window_,
                          CurrentTime);
        return;
    }
    if (reply.target != XA_STRING && reply.target != atoms_[a_utf8_string]) return;
    if (clip_debug()) TARQ_LOG(log_, "data: %1%(%2%)", hidden, value ? value->items : 0UL);
    std::string text;
    if (value && reply.property == atoms_[a_selection_string] && value->format == 8)
        text = value->bytes;
    // PRIMARY may still be ours after CLIPBOARD has gone to another client; its requestors then
    // get this newer text.
    own_text_ = text;
    store_received(text);
    request_tick_ = 0;
}

void x11_clipboard::end_request() {
    awaited_target_ = None;
    incr_property_ = 0;
    incr_text_.clear();
    request_tick_ = 0;
}

void x11_clipboard::store_received(const std::string& text) {
    tarq::lock_guard guard(lock_);
    // dirty_ lets the first text count even when it equals the initial empty one: "", "", "a"
    // leave the counter at 1, 1, 2.
    if (text == received_text_ && !dirty_) return;
    dirty_ = false;
    received_text_ = text;
    ++change_count_;
}

} // namespace vask_linux
