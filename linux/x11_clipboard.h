// vask_linux::x11_clipboard: serves and watches the X selections on a
// connection of its own. Its event task (on the background executor) is the
// only user of that connection; callers on other threads reach it through a
// locked mailbox and a wake pipe.
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "foundation/base/mutex.h"
#include "foundation/base/refcount.h"
#include "foundation/base/semaphore.h"
#include "foundation/log/log.h"
#include "linux/wake_pipe.h"
#include "linux/x_selection.h"

namespace vask_linux {

class x11_clipboard : public tarq::refc_obj_class {
  public:
    // Opens the connection and the window; throws tarq::exception.
    x11_clipboard();
    ~x11_clipboard() override;
    x11_clipboard(const x11_clipboard&) = delete;
    x11_clipboard& operator=(const x11_clipboard&) = delete;

    // Posts the event task, which holds a reference until it ends.
    void start();
    // Hands the text to the event task, which claims PRIMARY and CLIPBOARD
    // for it; an unpublished older text is replaced.
    void post_text(const std::string& text);
    // Ends the event task once the wake bytes before this one are handled.
    void post_stop();
    // The last text received from another owner, and the change counter.
    uint32_t received(std::string& text);
    // Posted once the connection is closed.
    std::shared_ptr<tarq::semaphore> closed() const { return closed_; }

  private:
    enum atom_index {
        a_timestamp,
        a_utf8_string,
        a_compound_text,
        a_clipboard,
        a_incr,
        a_selection_string,
        a_targets,
        atom_count
    };

    void run();
    void process_events();
    void handle_event(XEvent& event);
    void publish_pending();
    void claim(Atom selection);
    void on_owner_change(Atom selection, Window owner);
    void answer_request(const XSelectionRequestEvent& request);
    bool write_answer(const XSelectionRequestEvent& request, Atom property);
    void on_selection_notify(const XSelectionEvent& reply);
    void on_property_notify(const XPropertyEvent& event);
    void on_selection_data(const XSelectionEvent& reply, const x_property* value);
    void end_request();
    void store_received(const std::string& text);
    bool read_property(Atom property, x_property& value);

    std::string log_prefix_;
    tarq::log_ctx log_;
    int xfixes_event_base_ = -1;
    std::unique_ptr<wake_pipe> wake_;
    Display* display_ = nullptr;
    Window window_ = 2; // 2: no window
    Atom atoms_[atom_count] = {};
    std::size_t max_served_bytes_ = 0;

    // Event-task state.
    Atom awaited_target_ = None; // the target of the conversion in flight
    Atom incr_property_ = 0;
    std::string incr_text_;
    int64_t request_tick_ = 0;
    std::set<Atom> owned_;
    std::string own_text_;

    // Mailbox and received state, shared with the callers' threads.
    tarq::rec_mutex lock_;
    std::unique_ptr<std::string> pending_text_;
    bool dirty_ = true;
    uint32_t change_count_ = 0;
    std::string received_text_;
    std::atomic<bool> stopping_{false};
    std::shared_ptr<tarq::semaphore> closed_ = std::make_shared<tarq::semaphore>(1, 0);
};

} // namespace vask_linux
