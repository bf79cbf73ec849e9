/*
 * Plays the host for a plug-in library: load() opens it and calls its entry point with this
 * object, through which the plug-in can register session types, callbacks and counters. The
 * runtime table holds plain function pointers, which carry no object, so each host takes a slot
 * and gets functions compiled for that slot's number. Those functions find the host through the
 * slot, count the call and mostly pass it on to the process's own services. lock_ guards the
 * registrations and records, and is not held while the entry point or a callback runs.
 */
#include "host/stand_in_host.h"

#include <unistd.h>

#include <dlfcn.h>

#include <cstring>
#include <shared_mutex>

#include "foundation/base/clock.h"
#include "foundation/base/random.h"
#include "foundation/io/netbuf.h"
#include "foundation/task/scheduler_pool.h"
#include "foundation/task/timed_task.h"

namespace host {

namespace {

// The host built last, not the one a table function reports to; that one comes from g_hosts.
std::atomic<stand_in_host*> g_current{nullptr};
// Each live host has a slot; its runtime table's plain functions report to it.
constexpr int max_hosts = 4;
std::atomic<stand_in_host*> g_hosts[max_hosts];
// Held shared by a table function while it uses its slot's host, and
// exclusively while the slot is cleared, so that no host is torn down under one.
std::shared_mutex g_slot_users[max_hosts];
// One lock for the whole process, shared by the tables of all hosts. It is recursive, so a thread
// that holds it may take it again, with one unlock for each lock.
std::recursive_mutex g_process_lock;
uint32_t g_thread_errors = 0;
tarq::file_access_hook g_no_hook{nullptr};
// Only its address matters: get_registry() hands it out as a non-null pointer.
int g_registry_object = 0;

int take_slot(stand_in_host* h) {
    for (int i = 0; i < max_hosts; ++i) {
        // A failed exchange writes the slot's occupant into expected, so it must be null again for
        // each slot. With slots 0 and 2 taken, the first try fails and the second returns 1.
        stand_in_host* expected = nullptr;
        if (g_hosts[i].compare_exchange_strong(expected, h)) return i;
    }
    return -1; // more hosts than slots: their services count nowhere
}

} // namespace

// The plain functions of host N's runtime table; each counts its calls.
// Plug-in threads may outlive a host object; with none in the slot they count nowhere.
template <int N> struct table_functions {
    // Calls use with the slot's host, or none, which stays built until use returns.
    template <class Use> static auto with_host(Use&& use) {
        // The instance for hosts without a slot has N = -1; the constexpr branch keeps it from
        // indexing the arrays with that.
        if constexpr (N < 0) {
            return use(nullptr);
        } else {
            // The shared lock lasts until use returns, and the destructor waits for it. So use
            // must neither destroy the host nor call another table function that comes through
            // here, as a shared_mutex may not be locked twice by one thread.
            std::shared_lock<std::shared_mutex> g(g_slot_users[N]);
            return use(g_hosts[N].load());
        }
    }
    // Without a host the calls still need a counter to add to, so they land in a static that
    // nothing reads.
    static service_calls& calls_of(stand_in_host* h) {
        static service_calls nowhere;
        return h ? h->calls_ : nowhere;
    }
    static void count(std::atomic<int> service_calls::*call) {
        with_host([call](stand_in_host* h) { ++(calls_of(h).*call); });
    }
    static void lock() {
        // Counting comes first and lets go of the slot before the wait for the process lock.
        // Holding the slot during that wait would also hold up the host's destructor.
        count(&service_calls::process_lock);
        g_process_lock.lock();
    }
    static void unlock() { g_process_lock.unlock(); }
    // With a manual clock the time moves only through advance_clock(): a start of 1000 and an
    // advance of 50 reads 1050. Once the host has left its slot, the real clock answers.
    static int64_t relative_time() {
        return with_host([](stand_in_host* h) {
            ++calls_of(h).relative_time;
            return h && h->options_.manual_clock ? h->manual_now_.load() : tarq::relative_time();
        });
    }
    static int64_t wall_time() {
        count(&service_calls::wall_time);
        return tarq::wall_time_ms();
    }
    static int64_t wall_time_v2() {
        count(&service_calls::wall_time_v2);
        return tarq::realtime_ms();
    }
    static uint32_t random() {
        count(&service_calls::random);
        return tarq::random();
    }
    static void install_crash_handler() { count(&service_calls::install_crash_handler); }
    // Counting and recording share one with_host() call, so both see the same host.
    static void log_writer(const char* text, std::size_t n) {
        with_host([&](stand_in_host* h) {
            ++calls_of(h).log_writer;
            if (h) h->record_log(text, n);
        });
    }
    static void log_flush() { count(&service_calls::log_flush); }
    static void scheduler_pool(tarq::post_fn* post, void** context) {
        count(&service_calls::scheduler_pool);
        const tarq::executor_pair pool = tarq::scheduler_pool();
        *post = pool.post;
        *context = pool.context;
    }
    // The timed-task functions pass straight through and are not counted. The id is written
    // through a pointer to the signed type of the same width, and cancel_task() casts it back the
    // same way.
    static void schedule_task_v2(uint64_t* id, int64_t time, uint32_t mode, uint8_t on_pool,
                                 tarq::run_fn run, tarq::run_fn release, void* arg) {
        tarq::schedule_task(reinterpret_cast<int64_t*>(id), time, mode, on_pool != 0,
                            {run, release, arg});
    }
    static void schedule_task_on_v2(uint64_t* id, int64_t time, uint32_t mode, tarq::post_fn post,
                                    void* context, tarq::run_fn run, tarq::run_fn release,
                                    void* arg) {
        tarq::schedule_task_on(reinterpret_cast<int64_t*>(id), time, mode, {post, context},
                               {run, release, arg});
    }
    static int64_t cancel_task(uint64_t id) {
        tarq::cancel_task(static_cast<int64_t>(id));
        return 0;
    }
    static void* get_registry() {
        count(&service_calls::get_registry);
        return &g_registry_object;
    }

    // Entries that the options turn off are not written here and stay null from the memset in
    // build_table(), so the clearing has to come first.
    static void fill(tarq::rpt_api& t, const host_options& o) {
        t.version = o.table_version;
        t.process_lock = lock;
        t.process_unlock = unlock;
        t.netbuf_table = &netbuf_fn_table::installed();
        t.relative_time = relative_time;
        t.wall_time = wall_time;
        t.random = random;
        t.thread_error_count = &g_thread_errors;
        if (o.crash_handler) t.install_crash_handler = install_crash_handler;
        t.wall_time_v2 = wall_time_v2;
        if (o.log_writer) t.log_writer = log_writer;
        t.scheduler_pool = scheduler_pool;
        t.log_flush = log_flush;
        t.file_access_hook_cell = &g_no_hook;
        t.get_registry = get_registry;
        if (o.timed_tasks) {
            t.schedule_task_v2 = schedule_task_v2;
            t.schedule_task_on_v2 = schedule_task_on_v2;
            t.cancel_task = cancel_task;
        }
    }
};

stand_in_host::stand_in_host(const host_options& options)
    : options_(options), manual_now_(options.manual_clock_start),
      log_lines_(options.kept_log_lines, options.log_spill) {
    // The slot must be taken before build_table(), which chooses the functions by it. A fifth host
    // alive at the same time gets -1: it works, but its table's calls are not counted and its log
    // and manual clock are not reached through the table.
    slot_ = take_slot(this);
    g_current.store(this);
    build_table();
}

stand_in_host::~stand_in_host() {
    {
        std::lock_guard<std::mutex> g(lock_);
        // The releases run under lock_, which is not recursive, so a callback's release() must not
        // call back into a method that takes it.
        for (auto& [name, cb] : callbacks_)
            cb->release();
        callbacks_.clear();
    }
    // The library stays loaded: its threads may still run, and from here on
    // count nowhere.
    if (slot_ >= 0) {
        // Waits for table functions still using this host; later ones read null. It happens in the
        // destructor's body, while the members they use are still whole.
        std::unique_lock<std::shared_mutex> g(g_slot_users[slot_]);
        g_hosts[slot_].store(nullptr);
    }
    // A newer host may have taken over as current, and must stay so when an older one goes.
    if (g_current.load() == this) g_current.store(nullptr);
}

stand_in_host* stand_in_host::current() {
    return g_current.load();
}

void stand_in_host::build_table() {
    std::memset(&table_, 0, sizeof table_);
    // A template argument must be known at compile time, so the switch turns the slot number into
    // one of the five instances.
    switch (slot_) {
    case 0:
        table_functions<0>::fill(table_, options_);
        break;
    case 1:
        table_functions<1>::fill(table_, options_);
        break;
    case 2:
        table_functions<2>::fill(table_, options_);
        break;
    case 3:
        table_functions<3>::fill(table_, options_);
        break;
    default:
        table_functions<-1>::fill(table_, options_);
        break;
    }
}

void stand_in_host::advance_clock(int64_t ms) {
    manual_now_.fetch_add(ms);
}

void stand_in_host::invoke_callback(const std::string& name, const std::string& payload) {
    plugin_abi::callback_ifc* cb = nullptr;
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it = callbacks_.find(name);
        if (it == callbacks_.end()) return;
        cb = it->second;
        // The extra reference keeps the callback alive if it is unregistered during the call. The
        // call itself is made without lock_, so the callback may register, log or invoke others.
        cb->add_ref();
    }
    netbuf data = netbuf::from_string(payload);
    cb->call(tarq_abi::string_ops(), &name, data.handle());
    cb->release();
}

void stand_in_host::invoke_callback(const plugin_abi::abi_string_ops* name_ops, const void* name,
                                    netbuf_handle payload) {
    const std::string n = tarq_abi::copy_to_string(name_ops, name);
    std::string bytes = payload ? netbuf(payload, true).to_string() : std::string();
    {
        std::lock_guard<std::mutex> g(lock_);
        // Recorded before the call and even when no callback has that name. If callback "a"
        // invokes "b" in turn, the list reads "a", "b".
        invocations_.emplace_back(n, bytes);
    }
    invoke_callback(n, bytes);
}

std::vector<std::pair<std::string, std::string>> stand_in_host::invocations() const {
    std::lock_guard<std::mutex> g(lock_);
    return invocations_;
}

bool stand_in_host::has_callback(const std::string& name) const {
    std::lock_guard<std::mutex> g(lock_);
    return callbacks_.count(name) != 0;
}

void stand_in_host::record_log(const char* text, std::size_t n) {
    std::lock_guard<std::mutex> g(lock_);
    if (options_.keep_log) log_lines_.push(std::string(text, n));
    if (options_.echo_log) {
        // One write per line, so that lines of several threads stay whole.
        const std::string line = "log: " + std::string(text, n) + "\n";
        (void)!::write(STDOUT_FILENO, line.data(), line.size());
    }
}

// The key is context and text together, so one text can have several translations; without an
// entry the text itself is appended. The result is copied under the lock and appended after it is
// released.
void stand_in_host::translate(const plugin_abi::abi_string_ops* ctx_ops, const void* ctx,
                              const plugin_abi::abi_string_ops* text_ops, const void* text, int32_t,
                              plugin_abi::append_fn append, netbuf_handle out) {
    const std::string c = tarq_abi::copy_to_string(ctx_ops, ctx),
                      t = tarq_abi::copy_to_string(text_ops, text);
    std::string result = t;
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it = translations_.find({c, t});
        if (it != translations_.end()) result = it->second;
    }
    append(out, result.data(), result.size());
}

void stand_in_host::set_translation(const std::string& context, const std::string& text,
                                    const std::string& translated) {
    std::lock_guard<std::mutex> g(lock_);
    translations_[{context, text}] = translated;
}

void stand_in_host::register_session_type(const char* name, plugin_abi::session_factory_fn factory,
                                          plugin_abi::descriptor_fn descriptor) {
    // A null name is kept as an empty one, and a name registered twice gives two entries in order
    // of registration.
    std::lock_guard<std::mutex> g(lock_);
    sessions_.push_back({name ? name : "", factory, descriptor});
}

// There is at most one callback per name: a new one replaces the old, whose reference is given
// back. With enable 0 or a null callback the name is only removed.
void stand_in_host::register_callback(const plugin_abi::abi_string_ops* name_ops, const void* name,
                                      plugin_abi::callback_ifc* callback, int32_t enable) {
    const std::string n = tarq_abi::copy_to_string(name_ops, name);
    std::lock_guard<std::mutex> g(lock_);
    auto it = callbacks_.find(n);
    if (it != callbacks_.end()) {
        it->second->release();
        callbacks_.erase(it);
    }
    if (enable && callback) {
        callback->add_ref();
        callbacks_[n] = callback;
    }
}

void stand_in_host::register_counter(const char* name, const uint32_t* counter) {
    std::lock_guard<std::mutex> g(lock_);
    // Keeps the pointer, not the value, so the counter has to outlive its use by counters().
    counters_[name ? name : ""] = counter;
}

void* stand_in_host::query_interface(const char* name) {
    std::lock_guard<std::mutex> g(lock_);
    // The name is noted before the lookup, so queries that find nothing are listed too.
    queried_.emplace_back(name ? name : "");
    auto it = interfaces_.find(name ? name : "");
    return it == interfaces_.end() ? nullptr : it->second;
}

int stand_in_host::load(const std::string& library_path, std::string* error) {
    // RTLD_NOW makes unresolved functions fail here instead of at their first call; RTLD_LOCAL
    // keeps the library's symbols from serving libraries loaded later.
    void* lib = dlopen(library_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        if (error) *error = dlerror();
        return -1;
    }
    using entry_fn = int32_t (*)(plugin_abi::host_ifc*);
    auto entry = reinterpret_cast<entry_fn>(dlsym(lib, "load_plugin_v4"));
    if (!entry) {
        if (error) *error = "no load_plugin_v4 in " + library_path;
        return -1;
    }
    library_ = lib;
    // The result is the plug-in's own; error is filled only by the two failures above, so a -1
    // from the entry point leaves it untouched.
    return entry(this);
}

std::vector<stand_in_host::session_type> stand_in_host::session_types() const {
    std::lock_guard<std::mutex> g(lock_);
    return sessions_;
}

std::map<std::string, uint32_t> stand_in_host::counters() const {
    std::lock_guard<std::mutex> g(lock_);
    std::map<std::string, uint32_t> out;
    // The plug-in may be counting meanwhile, so each value is loaded atomically. The relaxed order
    // makes each value whole but does not tie them to one common moment. A null counter reads as
    // 0.
    for (const auto& [name, counter] : counters_)
        out[name] = counter ? __atomic_load_n(counter, __ATOMIC_RELAXED) : 0;
    return out;
}

std::vector<std::string> stand_in_host::log_lines() const {
    std::lock_guard<std::mutex> g(lock_);
    return log_lines_.entries();
}

std::vector<std::string> stand_in_host::take_log_lines() {
    std::lock_guard<std::mutex> g(lock_);
    return log_lines_.take();
}

std::vector<std::string> stand_in_host::queried_interfaces() const {
    std::lock_guard<std::mutex> g(lock_);
    return queried_;
}

} // namespace host
