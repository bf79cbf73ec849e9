// The stand-in host's state tree: zarnjson values under dotted keys, nodes
// handed to plug-ins through the host state-node interface, watches, named
// state callbacks and asynchronous requests whose answers a test scripts.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/abi/plugin_abi.h"
#include "foundation/json/zarnjson.h"

namespace host {

class state_tree;

// What a node knows of its tree: the tree while it lives. A node the plug-in
// still holds after its session went finds no tree and does nothing.
struct tree_life {
    explicit tree_life(state_tree* t) : tree(t) {}
    std::shared_mutex lock; // shared by node calls, exclusive when the tree goes
    state_tree* tree;
};

// One node of the tree. Its own value lives in the tree under its path.
class state_node final : public plugin_abi::host_state_node {
  public:
    state_node(std::shared_ptr<tree_life> life, std::string path);

    void add_ref() override;
    void release() override;
    plugin_abi::host_state_node* child(const plugin_abi::abi_string_ops* path_ops,
                                       const void* path) override;
    void set(const plugin_abi::abi_string_ops* key_ops, const void* key,
             const plugin_abi::abi_element_ops* value_ops, const void* value,
             uint8_t flag) override;
    bool get(const plugin_abi::abi_string_ops* key_ops, const void* key,
             const plugin_abi::abi_element_writer_ops* writer, void* target) override;
    int32_t remove(const plugin_abi::abi_string_ops* key_ops, const void* key) override;
    int32_t watch(const plugin_abi::abi_string_ops* key_ops, const void* key,
                  plugin_abi::state_notify_ifc* notification, int32_t option1,
                  int32_t option2) override;
    int32_t register_state_callback(const plugin_abi::abi_string_ops* name_ops, const void* name,
                                    plugin_abi::state_callback_ifc* callback, int32_t enable,
                                    int32_t zero) override;
    void sync() override {}
    void get_text(const plugin_abi::abi_string_ops* key_ops, const void* key,
                  const plugin_abi::abi_string_out_ops* out_ops, void* out,
                  const plugin_abi::abi_int_reader_ops* reader, void* reader_cell,
                  const plugin_abi::abi_int_writer_ops* writer, void* writer_cell) override;
    void request(const plugin_abi::abi_string_ops* name_ops, const void* name,
                 const plugin_abi::abi_element_ops* value_ops, const void* value,
                 const plugin_abi::abi_reply_ops* reply_ops, void* reply_context,
                 uint8_t flag) override;
    bool get_with_level(const plugin_abi::abi_string_ops* key_ops, const void* key,
                        const plugin_abi::abi_element_writer_ops* writer, void* target,
                        int32_t* level) override;
    void set_with_option(const plugin_abi::abi_string_ops* key_ops, const void* key,
                         const plugin_abi::abi_element_ops* value_ops, const void* value,
                         int32_t option) override;
    int64_t broadcast(const plugin_abi::abi_string_ops* name_ops, const void* name,
                      const plugin_abi::abi_string_ops* text_ops, const void* text) override;

    const std::string& path() const { return path_; }

  private:
    std::string key_path(const std::string& key) const;
    // f(tree) while the tree lives, else gone.
    template <class R, class F> R on_tree(R gone, F&& f) const {
        std::shared_lock g(life_->lock);
        return life_->tree ? f(*life_->tree) : gone;
    }

    std::shared_ptr<tree_life> life_;
    std::string path_;
    std::atomic<int> refs_{0};
};

// A held reply of the plug-in: answer it once with a value or an error text.
class pending_reply {
  public:
    pending_reply(const plugin_abi::abi_reply_ops* ops, void* context)
        : ops_(ops), context_(context) {}
    pending_reply(pending_reply&& o) noexcept
        : ops_(o.ops_), context_(std::exchange(o.context_, nullptr)) {}
    pending_reply(const pending_reply&) = delete;
    ~pending_reply();
    void value(const zarnjson::element& v);
    void error(const std::string& text);

  private:
    const plugin_abi::abi_reply_ops* ops_;
    void* context_;
};

class state_tree {
  public:
    using request_handler =
        std::function<void(const zarnjson::element& value, pending_reply reply)>;
    using watch = std::function<void(const std::string& key, const zarnjson::element& value)>;

    state_tree();
    ~state_tree();

    // A new reference to the node at a dotted path ("" is the root).
    plugin_abi::host_state_node* node(const std::string& path);

    void set(const std::string& key, const zarnjson::element& value);
    void set_text(const std::string& key, const std::string& text);
    // The key and every key below it; false when there was none.
    bool remove(const std::string& key);
    bool get(const std::string& key, zarnjson::element& out) const;
    std::string get_text(const std::string& key, const std::string& fallback = "") const;

    // Called after every change of a key at or below prefix.
    void add_watch(const std::string& prefix, watch w);
    // The plug-in's notifications (node slot 9) at a key or prefix.
    int32_t add_notify(const std::string& key, plugin_abi::state_notify_ifc* n);
    int32_t remove_notify(const std::string& key, plugin_abi::state_notify_ifc* n);
    std::size_t notify_count(const std::string& key) const;

    // What node slot 16 reports beside a value (0 unless set).
    void set_level(const std::string& key, int32_t level);
    int32_t level(const std::string& key) const;
    // Every key and its value, for a dump.
    std::map<std::string, zarnjson::element> values() const;
    // Scripts the host's answer to a request by name made through a node.
    void on_request(const std::string& name, request_handler handler);

    // The plug-in's state callbacks by name on their node, and calls into
    // them. One name may be registered on several nodes (each transfer's
    // "pause"); an empty node path takes the first registration of the name.
    bool has_state_callback(const std::string& name, const std::string& node_path = {}) const;
    // The path of the node the callback was registered on.
    std::string state_callback_node(const std::string& name) const;
    // Calls the callback and waits for its reply; true with the value, false with error text in
    // out.
    bool call_state_callback(const std::string& name, const zarnjson::element& value,
                             zarnjson::element& out, std::string& error,
                             const std::string& node_path = {});

    std::vector<std::pair<std::string, std::string>> broadcasts() const;
    // What node broadcasts answer (0: accepted).
    void set_broadcast_result(int64_t result) { broadcast_result_ = result; }

  private:
    friend class state_node;
    int32_t register_callback(const std::string& name, plugin_abi::state_callback_ifc* cb,
                              bool enable, const std::string& node_path);
    void request(const std::string& name, const zarnjson::element& value, pending_reply reply);
    int64_t record_broadcast(const std::string& name, const std::string& text);

    std::shared_ptr<tree_life> life_ = std::make_shared<tree_life>(this);
    mutable std::recursive_mutex lock_;
    std::map<std::string, zarnjson::element> values_;
    std::vector<std::pair<std::string, watch>> watches_;
    std::multimap<std::string, plugin_abi::state_notify_ifc*> notifies_;
    std::map<std::string, int32_t> levels_;
    std::map<std::string, request_handler> handlers_;
    using callback_key = std::pair<std::string, std::string>; // name, node path
    std::map<callback_key, plugin_abi::state_callback_ifc*> callbacks_;
    // Under lock_.
    std::map<callback_key, plugin_abi::state_callback_ifc*>::const_iterator
    find_callback(const std::string& name, const std::string& node_path) const;
    std::vector<std::pair<std::string, std::string>> broadcasts_;
    std::atomic<int64_t> broadcast_result_{0};
};

} // namespace host
