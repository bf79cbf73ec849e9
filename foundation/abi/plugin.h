// The plug-in framework over the host boundary: the host interface pointer,
// host requests answered by a proxy as tasks, presence entries in the host
// state tree, and translation through the host.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "foundation/abi/plugin_abi.h"
#include "foundation/base/refcount.h"
#include "foundation/json/zarnjson.h"
#include "foundation/task/executor.h"
#include "foundation/task/fut.h"

namespace tarq {

// Translator: slot 2 translates a text in a context.
class tr_callback {
  public:
    virtual ~tr_callback() = default;
    virtual std::string translate(const std::string& context, const std::string& text) = 0;
    virtual std::string reserved_3() = 0;
};

// The named host interface, or null (always null below interface version 9).
void* query_host_interface(plugin_abi::host_ifc* host, const char* name);

} // namespace tarq

namespace plugin {

// The host interface handed to load_plugin_v4; null in the daemon.
plugin_abi::host_ifc* host();
void set_host(plugin_abi::host_ifc* host);

// Implements the ABI root of every offered interface on the object's one count.
template <class... Interfaces>
class abi_object : public Interfaces..., public tarq::refc_obj_class {
  public:
    void add_ref() override { tarq::reference_counted::add_ref(); }
    void release() override { drop_ref(); }
};

// The reply table of this system's futures (version 2).
const tarq_abi::abi_reply_ops* future_reply_ops();
// A reply context holding one more reference to f; released through the table.
void* future_reply_context(const tarq::fut<zarnjson::element>& f);

// Answers host requests by name: each runs handle() as a task on the proxy's
// executor and its result or error text goes back through the host's reply.
class state_callback_proxy : public plugin_abi::state_callback_ifc, public tarq::refc_obj_class {
  public:
    // A null post means the inline executor.
    state_callback_proxy(tarq::post_fn post, void* context);
    ~state_callback_proxy() override;

    void add_ref() override { tarq::reference_counted::add_ref(); }
    void release() override { drop_ref(); }
    int32_t call(const plugin_abi::abi_string_ops* name_ops, const void* name,
                 const plugin_abi::abi_element_ops* value_ops, const void* value,
                 plugin_abi::abi_reply reply) override;
    virtual zarnjson::element handle(const std::string& name, const zarnjson::element& value) = 0;
    virtual tarq::fut<zarnjson::element> call_async(const std::string& name,
                                                    const zarnjson::element& value);

    void set_node(plugin_abi::host_state_node* node);
    plugin_abi::host_state_node* node() const { return node_.get(); }
    void subscribe(const std::string& name);
    void unsubscribe_all();
    // The name must be subscribed; a refusal by the host throws "state_callback_broadcast".
    void state_callback_broadcast(const std::string& name, const std::string& text);

  private:
    zarnjson::element handle_task(std::string name, zarnjson::element value) {
        return handle(name, value);
    }

    tarq_abi::ref<plugin_abi::host_state_node> node_;
    tarq::executor_pair executor_;
    std::vector<std::string> names_;
};

// Presence entry in the host state tree: the node shows 1 while at least one
// entry sharing the counter is attached, 0 after the last detaches.
class state {
  public:
    explicit state(std::atomic<uint32_t>* counter) : counter_(counter) {}
    ~state();
    state(const state&) = delete;
    state& operator=(const state&) = delete;

    bool attach(plugin_abi::host_state_node* provider, const std::string& name);
    void detach();
    void set_number(const std::string& key, int64_t value);
    void set_value(const std::string& key, const zarnjson::element& value);
    plugin_abi::host_state_node* node() const { return node_.get(); }
    const std::string& name() const { return name_; }

    // Reads and writes of any host node by dotted key. A read the host cannot
    // answer counts as missing; a missing node reads as missing and drops writes.
    using string_map = std::map<std::string, std::string>;
    static bool get(plugin_abi::host_state_node* node, const std::string& key,
                    zarnjson::element& out);
    // False when missing or not text; out is left alone then.
    static bool get_string(plugin_abi::host_state_node* node, const std::string& key,
                           std::string& out);
    // The host's text form of the value (slot 14); empty when absent.
    static std::string get_as_string(plugin_abi::host_state_node* node, const std::string& key);
    // When the key holds an object, out gets its members that read as text.
    static void get_string_map(plugin_abi::host_state_node* node, const std::string& key,
                               string_map& out);
    static void set(plugin_abi::host_state_node* node, const std::string& key,
                    const zarnjson::element& value);
    static void set_string(plugin_abi::host_state_node* node, const std::string& key,
                           const std::string& text);
    static void set_int(plugin_abi::host_state_node* node, const std::string& key, int64_t value);
    // Published as the texts "true" and "false".
    static void set_bool(plugin_abi::host_state_node* node, const std::string& key, bool value);
    // Slot 19: the future completes with the host's answer or its error text.
    static tarq::fut<zarnjson::element> request(plugin_abi::host_state_node* node,
                                                const std::string& name,
                                                const zarnjson::element& value, uint8_t flag);

  private:
    tarq_abi::ref<plugin_abi::host_state_node> node_;
    std::string name_;
    std::atomic<uint32_t>* counter_;
};

// The process-wide translator, through host slot 3.
tarq::tr_callback& get_translator();

// Translations in one context, with "%name%" arguments substituted.
class tr_context {
  public:
    tr_context(tarq::tr_callback& translator, const std::string& context);
    std::string add(const std::string& key, const std::string& text);
    zarnjson::element& args() { return args_; }

  private:
    std::string context_;
    zarnjson::element args_;
    tarq::tr_callback& translator_;
};

// Translates text into the context under "titles." + name and puts the same
// translation in the arguments at "titlesForButtons." + name.
void set_dialog_titles(tr_context& context, const std::string& name, const std::string& text);

// The folder that holds the plug-in library.
std::string get_this_dll_dir();

} // namespace plugin
