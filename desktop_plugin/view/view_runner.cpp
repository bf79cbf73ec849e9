/*
 * Joins one decoder to the host session: received data goes to the decoder, its output goes to the
 * transport, and what it reports is published as values on the view's own state node. create
 * builds the runner in two steps, start marks it as the active view, and stop or close takes it
 * apart. The decoder and the host's callback objects hold the runner while it holds them, so
 * teardown has to empty those fields or the runner would never be destroyed. Since calls may come
 * from different threads, the fields are copied or moved out under lock_ and used after it is
 * released.
 */
#include "desktop_plugin/view/view_runner.h"

#include <atomic>

#include "codec/common/setting_names.h"
#include "desktop_plugin/flags.h"
#include "desktop_plugin/input/deprecated_input_proxy_lx.h"
#include "desktop_plugin/session/host_state.h"
#include "desktop_plugin/session/socket_session.h"
#include "desktop_plugin/session/teardown_step.h"
#include "desktop_plugin/view/view_options.h"
#include "foundation/abi/host_session_ifc.h"
#include "foundation/io/netbuf.h"
#include "foundation/log/log.h"

namespace {

using zarnjson::element;

constexpr tarq::log_ctx view_log("view_runner");

// Every view runner of the process takes the next number; the first is 1.
std::atomic<int32_t> view_counter{0};

// Writes into an existing object, so callers can add members next to the rectangle, as "whole" and
// "name" are below.
void put_rect(element::object_t& m, const vask::Rect& r) {
    m["x"].make_number() = r.x;
    m["y"].make_number() = r.y;
    m["w"].make_number() = r.w;
    m["h"].make_number() = r.h;
}

element rect_element(const vask::Rect& r) {
    element e;
    put_rect(e.make_object(), r);
    return e;
}

} // namespace

// Members are initialised in the order the class declares them, so presence_ has to come before
// session_, which takes the pointer away, and number_ before node_name_. fetch_add returns the old
// value, hence the + 1: the first runner is view.id_1.
view_runner::view_runner(tarq::refc_obj<desktop::socket_session> session,
                         tarq::refc_obj<vask::transport_rec_i> transport,
                         desktop::monitor_shortcut_flags* shortcuts)
    : presence_(&session->view_holders), number_(view_counter.fetch_add(1) + 1),
      node_name_("view.id_" + std::to_string(number_)), shortcuts_(shortcuts),
      session_(std::move(session)), transport_(std::move(transport)) {
    if (plugin_abi::host_state_node* desktop = session_->desktop_node())
        node_ = tarq_abi::ref<plugin_abi::host_state_node>::adopt(
            desktop->child(tarq_abi::string_ops(), &node_name_));
    set_string("state", "created");
    set_string("type", "view");
}

tarq::refc_obj<view_runner> view_runner::create(tarq::refc_obj<desktop::socket_session> session,
                                                tarq::refc_obj<vask::transport_rec_i> transport,
                                                desktop::monitor_shortcut_flags* shortcuts) {
    tarq::refc_obj<view_runner> runner(
        new view_runner(std::move(session), std::move(transport), shortcuts));
    // construct wraps this in counted references. Without the one held here, releasing a temporary
    // one could bring the count to zero and destroy the runner half built.
    runner->construct();
    return runner;
}

// The decoder, the actions and the debug watcher all hold the runner, so they
// are made once it is counted.
void view_runner::construct() {
    decoder_ = vask::decoder::create(tarq::refc_obj<vask::decoder::transport>(this));
    // The actions get the decoder's executor, which is the one handle checks that it runs on.
    options_ = tarq::make_refc<options_state_callback>(tarq::refc_obj<view_runner>(this),
                                                       decoder_->executor());
    options_->set_node(node_.get());
    // These are the names handle compares against; a new action needs an entry in both places.
    for (const char* name : {"stop", "quality", "request_control", "refresh", "monitor",
                             "desktop_driver", "focus", "unicode", "clipboard", "type_clipboard"})
        options_->subscribe(name);
    debug_ = tarq::make_refc<debug_options>(tarq::refc_obj<view_runner>(this), decoder_);
    debug_->start();
    window_ = tarq::make_refc<window_watch>(tarq::refc_obj<view_runner>(this));
    desktop::host_state::watch(node_.get(), "window", window_.get(), true);

    // Control is only ever switched off here; with the setting at "true" the decoder keeps its own
    // default.
    if (session_->setting("view_control") != "true") decoder_->set_control_view(false);
    // The start value needs both settings, while set_clipboard later looks at "clipboard" alone.
    // With clipboard_view "false" and clipboard "true" the view starts with it off, and the host's
    // action can still turn it on.
    const bool clipboard =
        session_->setting("clipboard_view") == "true" && session_->setting("clipboard") == "true";
    decoder_->enable_clipboard(clipboard);
    session_->set_clipboard_enabled(true, clipboard, false);
}

view_runner::~view_runner() {
    // The body runs before the members are destroyed, so the node and the session can still be
    // used. Presence changes first and the activity report follows, as in start.
    set_string("state", "deleted");
    presence_.detach();
    session_->report_activity(false);
}

plugin_abi::host_state_node* view_runner::desktop_node() const {
    return session_->desktop_node();
}

void view_runner::set(const std::string& key, const element& value) {
    desktop::host_state::set(node_.get(), key, value);
}

void view_runner::set_number(const std::string& key, int64_t value) {
    desktop::host_state::set_number(node_.get(), key, value);
}

void view_runner::set_string(const std::string& key, const std::string& text) {
    desktop::host_state::set_string(node_.get(), key, text);
}

// ---- desktop::sink ----------------------------------------------------------------

void view_runner::start() {
    TARQ_LOG(view_log, "alive");
    // Holds the name of the view that was started most recently, so a later start replaces it.
    desktop::host_state::set_string(desktop_node(), "last", node_name_);
    presence_.attach(desktop_node(), "active_view");
    session_->report_activity(false);
    // The decoder is gone if close ran before start, hence the test.
    if (auto d = decoder()) d->mark_encoding_start();
}

// The decoder stops on its executor, and the host may end the session before
// that runs (the socket has closed, or the runner was refused after close):
// what the host holds of the runner goes here, on the caller's thread.
void view_runner::stop() {
    release_host_objects();
    // decoder_ stays set here, so this only asks the decoder to stop; close is what gives the
    // reference up.
    decoder().get()->stop();
}

void view_runner::received(netbuf& data) {
    decoder().get()->received(data);
}

tarq::refc_obj<vask::decoder> view_runner::decoder() {
    // The copy is made under the lock, so a caller's decoder stays alive even if close empties the
    // field right after.
    std::lock_guard<std::mutex> g(lock_);
    return decoder_;
}

// ---- vask::decoder::transport --------------------------------------------------------

void view_runner::send(netbuf& data) {
    // The local reference keeps the transport alive through the call if close runs meanwhile, and
    // the lock is not held while data is sent. record does the same.
    tarq::refc_obj<vask::transport_rec_i> t;
    {
        std::lock_guard<std::mutex> g(lock_);
        t = transport_;
    }
    t.get()->send(data);
}

void view_runner::record(netbuf& data) {
    tarq::refc_obj<vask::transport_rec_i> t;
    {
        std::lock_guard<std::mutex> g(lock_);
        t = transport_;
    }
    t.get()->record(data);
}

void view_runner::close() {
    tarq::refc_obj<vask::transport_rec_i> transport;
    tarq::refc_obj<vask::decoder> decoder;
    tarq_abi::ref<tarq_abi::input_event_ifc> input;
    {
        // All three leave in one locked step, so of two overlapping calls only one gets the
        // objects. The locals sit outside the block, so their references are released without the
        // lock held.
        std::lock_guard<std::mutex> g(lock_);
        transport = std::move(transport_);
        decoder = std::move(decoder_);
        input = std::move(input_);
    }
    // A second close finds everything gone already.
    desktop::teardown_step(view_log, "decoder stop", [&] {
        if (decoder) decoder->stop();
    });
    desktop::teardown_step(view_log, "transport close", [&] {
        if (transport) transport->close();
    });
    release_host_objects();
    // A view closed while paused would otherwise leave "pause" behind on its node.
    desktop::teardown_step(view_log, "pause removal",
                           [&] { desktop::host_state::remove(node_.get(), "pause"); });
}

// The host's references to the runner: its actions, the debug watch and the
// window watch. Each hold is broken apart from the others.
void view_runner::release_host_objects() {
    tarq::refc_obj<options_state_callback> options;
    tarq::refc_obj<debug_options> debug;
    tarq::refc_obj<window_watch> window;
    {
        // Both stop and close come through here. Whichever is first takes the objects, and the
        // other finds empty references and skips each step.
        std::lock_guard<std::mutex> g(lock_);
        options = std::move(options_);
        debug = std::move(debug_);
        window = std::move(window_);
    }
    desktop::teardown_step(view_log, "actions", [&] {
        if (options) options->unsubscribe_all();
    });
    desktop::teardown_step(view_log, "debug watch", [&] {
        // debug_options::stop also drops its references to the runner and the decoder, which
        // breaks that cycle.
        if (debug) debug->stop();
    });
    if (!window) return;
    desktop::teardown_step(view_log, "window watch", [&] {
        desktop::host_state::watch(node_.get(), "window", window.get(), false);
    });
    // Dropped after the watch is removed, so the runner is released even if the host still holds
    // the watcher. A notification already under way either has its own copy or finds none.
    window->drop();
}

void view_runner::message(const std::string& text) {
    // Without a host session the message is dropped before anything is translated.
    if (!session_->host_session()) return;
    tarq::tr_callback& tr = plugin::get_translator();
    element args;
    auto& m = args.make_object();
    m["title"].make_string() = tr.translate("desktop", "[]Remote desktop");
    // The text itself, with the prefix added, is the key for the translation, so callers pass a
    // fixed phrase.
    m["text"].make_string() = tr.translate("desktop", "[]" + text);
    desktop::host_state::request_unanswered(session_->root_node(), "message.async", args);
}

tarq_abi::ref<tarq_abi::image_frame_ifc>
view_runner::alloc_frame(const vask::Size& size, tarq_abi::input_event_ifc* input) {
    ++frame_count_;
    // The view number and a running count make the name unique among the process's views: count 3
    // in view 2 gives "2_3". The count goes up even when no frame can be made.
    const std::string name = std::to_string(number_) + "_" + std::to_string(frame_count_);
    auto host_session = session_->host_session();
    if (!host_session) return {};
    const tarq_abi::frame_size fs{size.w, size.h};
    auto frame = tarq_abi::ref<tarq_abi::image_frame_ifc>::adopt(
        host_session->create_image_frame(tarq_abi::string_ops(), &name, &fs, input));
    // Only a frame that comes with an input object is published as "image"; others are just
    // returned to the caller.
    if (input) {
        element image;
        auto& m = image.make_object();
        m["path"].make_string() = name;
        m["w"].make_number() = size.w;
        m["h"].make_number() = size.h;
        set("image", image);
        {
            std::lock_guard<std::mutex> g(lock_);
            input_.assign(input);
        }
        // The host may have named the window before this input object existed, when the watcher
        // found no proxy to tell, so it is looked up again here. The lock has to be free by now,
        // because pass_viewer_window takes it as well.
        pass_viewer_window();
    }
    return frame;
}

// The X11 keyboard proxy grabs keys on the viewer's window only: the host
// names that window under "window" on the view node once it shows the view.
void view_runner::pass_viewer_window() {
    tarq_abi::ref<tarq_abi::input_event_ifc> input;
    {
        std::lock_guard<std::mutex> g(lock_);
        input = input_;
    }
    // The cast gives null both for a missing input and for another kind of input object; neither
    // needs the window.
    auto* proxy = dynamic_cast<vask_impl::deprecated_input_proxy_lx*>(input.get());
    if (!proxy) return;
    element window;
    int64_t id = 0;
    // An absent value, one that is not a number, and 0 or less all leave the proxy's window as it
    // was.
    if (desktop::host_state::get(node_.get(), "window", window) && window.get_number(id) && id > 0)
        proxy->set_viewer_window(static_cast<uint64_t>(id));
}

void view_runner::focus_changed(const vask::Rect& focus) {
    element e;
    auto& m = e.make_object();
    put_rect(m, focus);
    // Compared with the size from the last monitors_changed. With desktop_rect_ at 0, 0 and 1920
    // by 1080, a focus of {0, 0, 1920, 1080} is whole and {0, 0, 1280, 1080} is not.
    const bool whole = focus.x == desktop_rect_.x && focus.y == desktop_rect_.y &&
                       focus.w == desktop_rect_.w && focus.h == desktop_rect_.h;
    m["whole"].make_number() = whole ? 1 : 0;
    set("focus", e);
}

void view_runner::monitors_changed(const vask::Size& size, const vask::monitor_layout& layout) {
    // focus_changed compares against this size, so it is stored before anything is published.
    desktop_rect_.w = size.w;
    desktop_rect_.h = size.h;
    element dims;
    auto& d = dims.make_object();
    d["w"].make_number() = size.w;
    d["h"].make_number() = size.h;
    set("size", dims);

    const auto& monitors = layout.monitors;
    const vask::Rect selected_bounds = vask::selected_monitors_bounding_rect(monitors);
    // "monitors" lists every monitor in desktop coordinates, "regions" just the selected ones
    // relative to their common bounds. The members "r" and "m" link the two entries of a selected
    // monitor in both directions.
    element all, regions;
    auto& all_m = all.make_object();
    auto& regions_m = regions.make_object();
    // Regions are numbered apart from monitors: with monitors 0 and 2 selected, r_0 belongs to m_0
    // and r_1 to m_2.
    int32_t k = 0;
    // Starts as true, so an empty layout also counts as fully selected.
    bool every_selected = true;
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        const auto& mon = monitors[i];
        // The records are packed: the rectangle is copied field by field.
        const vask::Rect rect{mon.rect.x, mon.rect.y, mon.rect.w, mon.rect.h};
        const std::string member = "m_" + std::to_string(i);
        // The list of names may be shorter than the list of monitors; the rest are called by their
        // member name, such as m_2.
        const std::string name = i < layout.names.size() ? layout.names[i] : member;
        element m;
        auto& mm = m.make_object();
        put_rect(mm, rect);
        mm["s"].make_number() = mon.selected ? 1 : 0;
        mm["name"].make_string() = name;
        mm["id"].make_number() = static_cast<int64_t>(i);
        if (mon.selected) {
            const std::string region = "r_" + std::to_string(k++);
            mm["r"].make_string() = region;
            vask::Rect moved = rect;
            // Moves the selection's top left corner to 0, 0. Selected monitors at x 1920 and 3840
            // have bounds starting at 1920, so their regions start at 0 and 1920.
            moved.x -= selected_bounds.x;
            moved.y -= selected_bounds.y;
            element r;
            auto& rm = r.make_object();
            put_rect(rm, moved);
            rm["m"].make_string() = member;
            rm["name"].make_string() = name;
            rm["id"].make_number() = static_cast<int64_t>(i);
            regions_m[region] = std::move(r);
        } else {
            every_selected = false;
        }
        all_m[member] = std::move(m);
    }
    if (desktop::flags::monitor_shortcuts.enabled())
        monitor_count_ = static_cast<int32_t>(monitors.size());
    set("monitors", all);
    set("regions", regions);
    element bounds;
    auto& b = bounds.make_object();
    b["monitors"] = rect_element(vask::monitors_bounding_rect(monitors));
    // These bounds are not shifted: adding their x and y to a region's gives back the monitor's
    // place on the desktop.
    b["regions"] = rect_element(selected_bounds);
    set("bounds", bounds);
    if (desktop::flags::show_all_monitors.enabled())
        set_number("stream_all", every_selected ? 1 : 0);
    // A single monitor still reports 1 when multimon_ is set.
    set_number("multimon", multimon_ || monitors.size() > 1 ? 1 : 0);
    // Written last, so a host that waits for "running" finds sizes, monitors and regions already
    // in place. Each later layout writes it again.
    set_string("state", "running");
}

void view_runner::black_screen(bool on) {
    set_number("black", on ? 1 : 0);
}

void view_runner::desktop_driver(int32_t driver) {
    set_string("desktop_driver", vask::capture_method_to_string(driver));
}

void view_runner::server_name(const std::string& name) {
    set_string("server_name", name);
}

void view_runner::keyboard_state(const std::map<uint32_t, bool>& keys) {
    // Only the keys in the map are written, each under its own number, such as
    // keyboard_state.k_65; a key that is missing keeps its earlier value.
    for (const auto& [key, down] : keys)
        set_number("keyboard_state.k_" + std::to_string(key), down ? 1 : 0);
}

void view_runner::unicode_state(bool keyboard, bool clipboard,
                                vask::decoder::decoder_keyboard_mode mode, bool enabled) {
    element e;
    auto& m = e.make_object();
    m["keyboard"].make_number() = keyboard ? 1 : 0;
    m["clipboard"].make_number() = clipboard ? 1 : 0;
    m["enabled"].make_number() = enabled ? 1 : 0;
    m["mode"].make_string() = vask::keyboard_mode_to_string(static_cast<int32_t>(mode));
    set("unicode", e);
}

void view_runner::clipboard_state(int32_t on) {
    // Any non-zero number is published as 1, so the host sees just two values; control_view_state
    // does the same.
    set_number("clipboard", on ? 1 : 0);
}

void view_runner::control_view_state(int32_t on) {
    set_number("control_view", on ? 1 : 0);
}

void view_runner::shortcut(uint32_t& kind) {
    // kind comes by reference but is passed on by value, so the decoder gets its number back
    // unchanged.
    shortcut_event(kind);
}
