// The stand-in host application: loads a plug-in library, gives it a host
// interface and a runtime table of a chosen version, and records what the
// plug-in registers and logs. Tests and the command-line program drive it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/abi/plugin_abi.h"
#include "foundation/abi/runtime.h"
#include "host/bounded_tail.h"
#include "host/state_tree.h"

namespace host {

// Counts of calls into each host service of the runtime table.
struct service_calls {
    std::atomic<int> process_lock{0}, relative_time{0}, wall_time{0}, wall_time_v2{0}, random{0},
        log_writer{0}, log_flush{0}, scheduler_pool{0}, get_registry{0}, install_crash_handler{0};
};

struct host_options {
    int32_t interface_version = 9;
    int32_t table_version = 24;
    bool with_table = true;
    bool crash_handler = true; // offer install_crash_handler
    bool log_writer = true;    // offer log_writer (from version 16)
    // Offer timed tasks (run by this process's own scheduler); a plug-in
    // that has none of its own needs them.
    bool timed_tasks = false;
    // The runtime table's clock stands still until advance_clock.
    bool manual_clock = false;
    int64_t manual_clock_start = 1000;
    // Each log line also goes to standard output as it is written, for a
    // process that may be killed before it prints its log.
    bool echo_log = false;
    // Keep log lines (log_lines()); off, they are only counted
    // (calls().log_writer), so that the host's memory is the plug-in's.
    bool keep_log = true;
    // Of the kept lines, the newest this many stay; older ones go to log_spill.
    std::size_t kept_log_lines = bounded_tail<std::string>::unbounded;
    bounded_tail<std::string>::spill_fn log_spill{};
};

class stand_in_host final : public plugin_abi::host_ifc {
  public:
    explicit stand_in_host(const host_options& options = {});
    ~stand_in_host();
    stand_in_host(const stand_in_host&) = delete;
    stand_in_host& operator=(const stand_in_host&) = delete;

    // host_ifc
    int32_t version() override { return options_.interface_version; }
    const void* runtime_table() override { return options_.with_table ? &table_ : nullptr; }
    void translate(const plugin_abi::abi_string_ops* ctx_ops, const void* ctx,
                   const plugin_abi::abi_string_ops* text_ops, const void* text, int32_t zero,
                   plugin_abi::append_fn append, netbuf_handle out) override;
    plugin_abi::host_state_node* root_state_node() override { return tree_.node(""); }
    void register_session_type(const char* name, plugin_abi::session_factory_fn factory,
                               plugin_abi::descriptor_fn descriptor) override;
    void register_callback(const plugin_abi::abi_string_ops* name_ops, const void* name,
                           plugin_abi::callback_ifc* callback, int32_t enable) override;
    // Records the call, then calls the holder of the name, as a host does for its named callbacks.
    void invoke_callback(const plugin_abi::abi_string_ops* name_ops, const void* name,
                         netbuf_handle payload) override;
    void register_counter(const char* name, const uint32_t* counter) override;
    void* flag_api() override { return flag_api_; }
    void* query_interface(const char* name) override;

    // Loading: dlopen the library and call load_plugin_v4; -1 when it cannot be loaded.
    int load(const std::string& library_path, std::string* error = nullptr);

    // What the host offers.
    // The runtime table offered; a test may clear fields before load().
    tarq::rpt_api& table() { return table_; }
    void set_flag_api(void* api) { flag_api_ = api; }
    void offer_interface(const std::string& name, void* object) { interfaces_[name] = object; }
    void set_translation(const std::string& context, const std::string& text,
                         const std::string& translated);
    state_tree& tree() { return tree_; }
    void advance_clock(int64_t ms);
    // Calls the plug-in's callback registered under the name (host slot 9).
    void invoke_callback(const std::string& name, const std::string& payload);
    bool has_callback(const std::string& name) const;

    // What the plug-in did.
    struct session_type {
        std::string name;
        plugin_abi::session_factory_fn factory;
        plugin_abi::descriptor_fn descriptor;
    };
    std::vector<session_type> session_types() const;
    std::map<std::string, uint32_t> counters() const;
    std::vector<std::string> log_lines() const;
    std::vector<std::string> take_log_lines(); // the kept lines, keeping none
    std::vector<std::string> queried_interfaces() const;
    // The named callbacks the plug-in invoked, with their payloads, in order.
    std::vector<std::pair<std::string, std::string>> invocations() const;
    const service_calls& calls() const { return calls_; }

    // The one host of this process that the table's plain functions report to.
    static stand_in_host* current();

  private:
    void build_table();

    host_options options_;
    int slot_ = -1;
    std::atomic<int64_t> manual_now_;
    tarq::rpt_api table_{};
    service_calls calls_;
    state_tree tree_;
    void* flag_api_ = nullptr;
    std::map<std::string, void*> interfaces_;
    std::map<std::pair<std::string, std::string>, std::string> translations_;

    mutable std::mutex lock_;
    std::vector<session_type> sessions_;
    std::map<std::string, const uint32_t*> counters_;
    std::map<std::string, plugin_abi::callback_ifc*> callbacks_;
    bounded_tail<std::string> log_lines_;
    std::vector<std::string> queried_;
    std::vector<std::pair<std::string, std::string>> invocations_;
    void* library_ = nullptr;

    template <int N> friend struct table_functions;
    void record_log(const char* text, std::size_t n);
};

} // namespace host
