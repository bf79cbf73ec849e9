/*
 * Lets the host's debug options steer a decoder and sends the decoder's statistics back to the
 * host. Each notification rereads the options, sets the drawing mode and starts or cancels a
 * repeating task, which pushes the counters through a host callback named after the view.
 * Notifications, the task and stop may overlap, so the decoder, the timer number and the on flag
 * share one lock. stop must run to give up the runner and the decoder; a later notification or
 * task run then finds no decoder and returns. The window watcher guards its runner in the same
 * way.
 */
#include "desktop_plugin/view/view_options.h"

#include <algorithm>
#include <cstdlib>
#include <map>

#include "desktop_plugin/session/host_state.h"
#include "foundation/io/netbuf.h"
#include "foundation/io/packet.h"
#include "foundation/task/timed_task.h"

namespace {

using zarnjson::element;

constexpr int64_t statistics_period_ms = 100;
constexpr int32_t debug_changes_modes = 4;
const std::string options_prefix = "options.";
const std::string performance_node = "debug.performance.vask";

// Gives an empty reference when there is no host or no root node. adopt takes over the reference
// each call returned, so nothing has to be released by hand.
tarq_abi::ref<plugin_abi::host_state_node> host_node(const std::string& path) {
    plugin_abi::host_ifc* h = plugin::host();
    if (!h) return {};
    auto root = tarq_abi::ref<plugin_abi::host_state_node>::adopt(h->root_state_node());
    if (!root) return {};
    return tarq_abi::ref<plugin_abi::host_state_node>::adopt(
        root->child(tarq_abi::string_ops(), &path));
}

// An option that is absent or not a number reads as 0, which means off for the statistics.
int64_t number_or_zero(plugin_abi::host_state_node* node, const std::string& key) {
    element e;
    int64_t v = 0;
    if (!desktop::host_state::get(node, key, e) || !e.get_number(v)) return 0;
    return v;
}

// Moves the callable to the heap and pairs it with one function that runs it and one that deletes
// it. The callable is freed only through the second, so a unit nobody took over has to be dropped.
template <class F> tarq::exec_fn make_unit(F f) {
    auto* held = new F(std::move(f));
    return {[](void* a) { (*static_cast<F*>(a))(); }, [](void* a) { delete static_cast<F*>(a); },
            held};
}

} // namespace

// The node name is read before runner is moved away; this relies on statistics_name_ being
// declared ahead of runner_. For example, view.id_3 becomes view_id_3.
view_runner::debug_options::debug_options(tarq::refc_obj<view_runner> runner,
                                          tarq::refc_obj<vask::decoder> decoder)
    : debug_node_(host_node("debug")), statistics_name_(runner->node_name()),
      runner_(std::move(runner)), decoder_(std::move(decoder)) {
    std::replace(statistics_name_.begin(), statistics_name_.end(), '.', '_');
}

view_runner::debug_options::~debug_options() = default;

void view_runner::debug_options::start() {
    desktop::host_state::watch(debug_node_.get(), options_prefix, this, true);
    std::map<std::string, std::string> descriptions;
    vask::decoder::describe_statistics(descriptions);
    element e;
    auto& m = e.make_object();
    for (const auto& [name, text] : descriptions)
        m[name].make_string() = text;
    auto perf = host_node(performance_node);
    // The name carries the view's number, so several views can publish under the same node without
    // overwriting each other.
    desktop::host_state::set(perf.get(), statistics_name_, e);
}

void view_runner::debug_options::stop() {
    int64_t timer;
    tarq::refc_obj<view_runner> runner;
    tarq::refc_obj<vask::decoder> decoder;
    {
        std::lock_guard<std::mutex> g(lock_);
        // The exchange leaves -1, so a second stop cancels nothing. The references move into
        // locals declared outside the block, so they are released after the lock.
        timer = std::exchange(timer_, -1);
        statistics_ = false;
        runner = std::move(runner_);
        decoder = std::move(decoder_);
    }
    // A statistics task left running would post to a decoder that has ended.
    if (timer > 0) tarq::cancel_task(timer);
    desktop::host_state::watch(debug_node_.get(), options_prefix, this, false);
    auto perf = host_node(performance_node);
    desktop::host_state::remove(perf.get(), statistics_name_);
}

void view_runner::debug_options::notify() {
    tarq::refc_obj<vask::decoder> decoder;
    {
        std::lock_guard<std::mutex> g(lock_);
        decoder = decoder_;
    }
    if (!decoder) return;
    const int64_t draw = number_or_zero(debug_node_.get(), options_prefix + "draw");
    // The remainder keeps any number within the four modes, and the absolute value keeps it from
    // being negative: 6 gives 2, -5 gives 1.
    decoder->set_debug_changes(
        static_cast<vask::decoder::debug_changes>(std::llabs(draw) % debug_changes_modes));

    const bool on = number_or_zero(debug_node_.get(), options_prefix + "statistics") != 0;
    std::lock_guard<std::mutex> g(lock_);
    // stop may have run since the first check, so decoder_ is tested again under the lock;
    // otherwise a timer could start that nobody cancels. An unchanged option returns here, so a
    // change of "draw" alone does not restart the timer.
    if (on == statistics_ || !decoder_) return;
    statistics_ = on;
    if (timer_ > 0) tarq::cancel_task(std::exchange(timer_, -1));
    if (!on) return;
    // The unit holds its own reference, so this object stays alive as long as the task can still
    // run.
    tarq::refc_obj<debug_options> self(this);
    auto unit = make_unit([self] { self->push_statistics(); });
    try {
        tarq::schedule_task_on(&timer_, statistics_period_ms, tarq::timer_every,
                               decoder_->executor(), unit);
    } catch (...) {
        // When scheduling throws, the unit is still owned here, and dropping it frees the callable
        // with its reference to this object.
        unit.drop();
        timer_ = -1;
    }
}

// Per statistic in name order its name and value, then the count last.
void view_runner::debug_options::push_statistics() {
    tarq::refc_obj<vask::decoder> decoder;
    {
        std::lock_guard<std::mutex> g(lock_);
        decoder = decoder_;
    }
    plugin_abi::host_ifc* h = plugin::host();
    if (!decoder || !h) return;
    std::map<std::string, int> stats;
    decoder->get_statistics(stats);
    netbuf packet;
    // With a=1 and b=2 the packet gets a, 1, b, 2 and then the count 2.
    for (const auto& [name, value] : stats) {
        netbuf_packet::push_string(packet, name);
        netbuf_packet::push_int32(packet, value);
    }
    netbuf_packet::push_uint32(packet, static_cast<uint32_t>(stats.size()));
    h->invoke_callback(tarq_abi::string_ops(), &statistics_name_, packet.handle());
}

void view_runner::window_watch::notify() {
    tarq::refc_obj<view_runner> runner;
    {
        std::lock_guard<std::mutex> g(lock_);
        runner = runner_;
    }
    // Called after the lock is released, on a counted copy, so a drop at the same moment cannot
    // end the runner during the call.
    if (runner) runner->pass_viewer_window();
}

void view_runner::window_watch::drop() {
    // Declared before the guard and so destroyed after it: if this was the last reference, the
    // runner's destructor runs with the lock already free.
    tarq::refc_obj<view_runner> runner;
    std::lock_guard<std::mutex> g(lock_);
    runner = std::move(runner_);
}
