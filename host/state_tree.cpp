/*
 * Keeps values under dotted keys and lets a plug-in read, change and watch them through
 * reference-counted nodes. A node holds only a path: each operation copies the plug-in's strings
 * and values through their operation tables, joins the key to that path and runs on the tree under
 * the shared lock of the life record, or gives a fixed answer once the tree has gone. The tree
 * guards its maps with its own recursive lock, picks what to call while holding it, and calls
 * watches, notifications, request handlers and state callbacks after letting go. Requests from the
 * plug-in are answered through a held reply, and calls into the plug-in wait on a shared reply
 * box.
 */
#include "host/state_tree.h"

#include "foundation/base/exception.h"
#include "foundation/log/log.h"

namespace host {

using zarnjson::element;

namespace {

// An empty side adds no dot, so the root node's keys stay as given: "" and "a" give "a", while "a"
// and "b" give "a.b".
std::string join(const std::string& base, const std::string& key) {
    if (base.empty()) return key;
    if (key.empty()) return base;
    return base + "." + key;
}

// Matches whole segments only. For prefix "a.b", the key "a.b.c" matches because its character at
// index 3 is a dot, but "a.bc" does not. The size test keeps that index inside the key.
bool under(const std::string& key, const std::string& prefix) {
    return prefix.empty() || key == prefix ||
           (key.size() > prefix.size() && key.compare(0, prefix.size(), prefix) == 0 &&
            key[prefix.size()] == '.');
}

// A watched key ending in "." ("debug.options.") is a prefix of the keys it watches.
bool watches(const std::string& watched, const std::string& key) {
    // Handled apart because under() would look for a second dot: for "debug.options." and
    // "debug.options.x" it would test index 14, which is "x". The prefix without its last dot is
    // not itself watched.
    if (!watched.empty() && watched.back() == '.')
        return key.size() > watched.size() && key.compare(0, watched.size(), watched) == 0;
    // Without the last dot, the watched key itself counts as well as the keys below it.
    return under(key, watched);
}

} // namespace

// ---- state_node -----------------------------------------------------------------

state_node::state_node(std::shared_ptr<tree_life> life, std::string path)
    : life_(std::move(life)), path_(std::move(path)) {}

// The count starts at 0, so whoever creates a node must call this before handing it out.
void state_node::add_ref() {
    refs_.fetch_add(1);
}
void state_node::release() {
    // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
    if (refs_.fetch_sub(1) == 1) delete this;
}

std::string state_node::key_path(const std::string& key) const {
    return join(path_, key);
}

plugin_abi::host_state_node* state_node::child(const plugin_abi::abi_string_ops* ops,
                                               const void* path) {
    // Makes a new node on each call without looking at the tree, so the path needs no value yet.
    // The caller owns the one reference added here and must release it.
    auto* n = new state_node(life_, key_path(tarq_abi::copy_to_string(ops, path)));
    n->add_ref();
    return n;
}

void state_node::set(const plugin_abi::abi_string_ops* key_ops, const void* key,
                     const plugin_abi::abi_element_ops* value_ops, const void* value, uint8_t) {
    element v;
    try {
        // Converted before the tree is touched, so a value that fails to convert leaves the old
        // one in place.
        tarq_abi::make_element(v, value_ops, value);
    } catch (...) {
        return;
    }
    const std::string k = key_path(tarq_abi::copy_to_string(key_ops, key));
    // Watches and notifications run inside this call with the life lock held shared, so none of
    // them may destroy the tree. The 0 only gives on_tree a result type.
    on_tree(0, [&](state_tree& t) {
        t.set(k, v);
        return 0;
    });
}

bool state_node::get(const plugin_abi::abi_string_ops* key_ops, const void* key,
                     const plugin_abi::abi_element_writer_ops* writer, void* target) {
    element v;
    const std::string k = key_path(tarq_abi::copy_to_string(key_ops, key));
    if (!on_tree(false, [&](state_tree& t) { return t.get(k, v); })) return false;
    // The writer gets a local copy after both locks are released, so the plug-in's code does not
    // run under them.
    writer->set(target, tarq_abi::element_ops(), &v);
    return true;
}

// Answers 0 when at least one key went, and 1 when nothing matched or the tree is gone.
int32_t state_node::remove(const plugin_abi::abi_string_ops* key_ops, const void* key) {
    const std::string k = key_path(tarq_abi::copy_to_string(key_ops, key));
    return on_tree(false, [&](state_tree& t) { return t.remove(k); }) ? 0 : 1;
}

int32_t state_node::watch(const plugin_abi::abi_string_ops* key_ops, const void* key,
                          plugin_abi::state_notify_ifc* notification, int32_t option1,
                          int32_t option2) {
    if (!notification) return 1;
    const std::string path = key_path(tarq_abi::copy_to_string(key_ops, key));
    // The two options act as one switch: both nonzero adds the notification, both zero removes it,
    // and a mixed pair is refused with 1.
    if (option1 && option2)
        return on_tree(1, [&](state_tree& t) { return t.add_notify(path, notification); });
    if (!option1 && !option2)
        return on_tree(1, [&](state_tree& t) { return t.remove_notify(path, notification); });
    return 1;
}

int32_t state_node::register_state_callback(const plugin_abi::abi_string_ops* name_ops,
                                            const void* name,
                                            plugin_abi::state_callback_ifc* callback,
                                            int32_t enable, int32_t) {
    const std::string n = tarq_abi::copy_to_string(name_ops, name);
    // The name is not joined to the path; the two are kept as a pair, so several nodes can each
    // register the same name.
    return on_tree(
        1, [&](state_tree& t) { return t.register_callback(n, callback, enable != 0, path_); });
}

void state_node::get_text(const plugin_abi::abi_string_ops* key_ops, const void* key,
                          const plugin_abi::abi_string_out_ops* out_ops, void* out,
                          const plugin_abi::abi_int_reader_ops*, void*,
                          const plugin_abi::abi_int_writer_ops* writer, void* writer_cell) {
    element v;
    const std::string k = key_path(tarq_abi::copy_to_string(key_ops, key));
    const bool found = on_tree(false, [&](state_tree& t) { return t.get(k, v); });
    // A string value is given as its bare text, other kinds in their serialized form. The number
    // written below tells a missing key from one whose text is empty.
    std::string text =
        found ? (v.kind() == zarnjson::kind_string ? v.string_or_empty() : v.to_string()) : "";
    out_ops->assign(out, text.data(), text.size());
    if (writer && writer_cell) writer->set(writer_cell, found ? 1 : 0);
}

void state_node::request(const plugin_abi::abi_string_ops* name_ops, const void* name,
                         const plugin_abi::abi_element_ops* value_ops, const void* value,
                         const plugin_abi::abi_reply_ops* reply_ops, void* reply_context, uint8_t) {
    // The plug-in keeps its reply; the host answers an independent copy of it.
    pending_reply reply(reply_ops, reply_ops->clone(reply_context));
    element v;
    try {
        // A value that does not convert is reported to the plug-in through the reply, and no
        // handler runs.
        tarq_abi::make_element(v, value_ops, value);
    } catch (const tarq::exception& e) {
        reply.error(e.what());
        return;
    }
    // Handlers are looked up by the full dotted name: "b" requested on node "a" needs a handler
    // for "a.b".
    const std::string n = join(path_, tarq_abi::copy_to_string(name_ops, name));
    const bool asked = on_tree(false, [&](state_tree& t) {
        t.request(n, v, std::move(reply));
        return true;
    });
    // If the tree is gone the lambda never ran, so the reply was not moved from and can still be
    // answered here.
    if (!asked) reply.error("no session");
}

bool state_node::get_with_level(const plugin_abi::abi_string_ops* key_ops, const void* key,
                                const plugin_abi::abi_element_writer_ops* writer, void* target,
                                int32_t* level) {
    const std::string k = key_path(tarq_abi::copy_to_string(key_ops, key));
    element v;
    // Stays -1 when the key is missing or the tree is gone, which differs from the 0 of a present
    // key with no level set.
    int32_t found_level = -1;
    const bool found = on_tree(false, [&](state_tree& t) {
        if (!t.get(k, v)) return false;
        found_level = t.level(k);
        return true;
    });
    if (level) *level = found_level;
    if (found) writer->set(target, tarq_abi::element_ops(), &v);
    return found;
}

// Acts as a plain set; the option is ignored.
void state_node::set_with_option(const plugin_abi::abi_string_ops* key_ops, const void* key,
                                 const plugin_abi::abi_element_ops* value_ops, const void* value,
                                 int32_t) {
    set(key_ops, key, value_ops, value, 0);
}

int64_t state_node::broadcast(const plugin_abi::abi_string_ops* name_ops, const void* name,
                              const plugin_abi::abi_string_ops* text_ops, const void* text) {
    const std::string n = tarq_abi::copy_to_string(name_ops, name);
    const std::string t = tarq_abi::copy_to_string(text_ops, text);
    // The int64_t fallback also fixes on_tree's result type; a plain 1 would narrow the recorded
    // result to int.
    return on_tree(int64_t{1}, [&](state_tree& tree) { return tree.record_broadcast(n, t); });
}

// ---- pending_reply ----------------------------------------------------------------

pending_reply::~pending_reply() {
    // A reply dropped without an answer is only released, so the plug-in hears neither a value nor
    // an error. The context is null after an answer or a move, which prevents a second release.
    if (context_) ops_->release(context_);
}

void pending_reply::value(const element& v) {
    if (!context_) return;
    ops_->value(context_, tarq_abi::element_ops(), &v);
    // Clearing the context makes later answers do nothing and leaves the destructor nothing to
    // release.
    ops_->release(std::exchange(context_, nullptr));
}

void pending_reply::error(const std::string& text) {
    if (!context_) return;
    ops_->error(context_, text.c_str());
    ops_->release(std::exchange(context_, nullptr));
}

// ---- state_tree ----------------------------------------------------------------------

state_tree::state_tree() = default;
// Must not run from a watch, notification or handler reached through a node call: that call holds
// the life lock shared, and this waits for it exclusively.
state_tree::~state_tree() {
    {
        // Waits for node calls under way; later ones find no tree.
        std::unique_lock g(life_->lock);
        life_->tree = nullptr;
    }
    // Done after the life lock is dropped, since a release that called back into a node would
    // block on it.
    for (auto& [key, n] : notifies_)
        n->release();
}

// The caller owns one reference to the new node and must release it; the path needs no value.
plugin_abi::host_state_node* state_tree::node(const std::string& path) {
    auto* n = new state_node(life_, path);
    n->add_ref();
    return n;
}

// Stores the value and tells every matching watch and notification, even when the value is
// unchanged.
void state_tree::set(const std::string& key, const element& value) {
    std::vector<watch> fire;
    std::vector<plugin_abi::state_notify_ifc*> notify;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        values_[key] = value;
        for (const auto& [prefix, w] : watches_)
            if (under(key, prefix)) fire.push_back(w);
        for (const auto& [watched, n] : notifies_)
            if (watches(watched, key)) {
                // The extra reference keeps the object alive if it is removed before its turn
                // below; it still gets this one call.
                n->add_ref();
                notify.push_back(n);
            }
    }
    // Watches run first, in the order they were added, on copies, so a watch may add further
    // watches.
    for (auto& w : fire)
        w(key, value);
    // Outside the lock: a notification reads the tree again.
    for (auto* n : notify) {
        n->notify();
        n->release();
    }
}

bool state_tree::remove(const std::string& key) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    bool found = false;
    // Scans the whole map because a subtree need not be contiguous: "a.b-x" sorts between "a.b"
    // and "a.b.c", as "-" comes before ".". An empty key removes nothing, although under() would
    // match everything.
    for (auto it = values_.begin(); it != values_.end();) {
        if (!key.empty() && under(it->first, key)) {
            it = values_.erase(it);
            found = true;
        } else {
            ++it;
        }
    }
    return found;
}

int32_t state_tree::add_notify(const std::string& key, plugin_abi::state_notify_ifc* n) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // The tree holds this reference until remove_notify or its own end. Adding the same pair twice
    // stores two entries, which means two calls per change and two removals.
    n->add_ref();
    notifies_.emplace(key, n);
    return 0;
}

int32_t state_tree::remove_notify(const std::string& key, plugin_abi::state_notify_ifc* n) {
    plugin_abi::state_notify_ifc* found = nullptr;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        // The key must be spelled as it was when added: "debug.options" does not find an entry
        // under "debug.options.".
        auto [first, last] = notifies_.equal_range(key);
        for (auto it = first; it != last; ++it)
            if (it->second == n) {
                found = it->second;
                notifies_.erase(it);
                break;
            }
    }
    if (!found) return 1;
    // Released outside the lock, as the last release may run the plug-in's destructor.
    found->release();
    return 0;
}

std::size_t state_tree::notify_count(const std::string& key) const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return notifies_.count(key);
}

void state_tree::set_level(const std::string& key, int32_t level) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    levels_[key] = level;
}

// Levels are stored apart from the values, so a key may have a level without a value, and remove()
// leaves its level in place.
int32_t state_tree::level(const std::string& key) const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    auto it = levels_.find(key);
    return it == levels_.end() ? 0 : it->second;
}

std::map<std::string, element> state_tree::values() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return values_;
}

void state_tree::set_text(const std::string& key, const std::string& text) {
    element e;
    e.make_string() = text;
    set(key, e);
}

// On a missing key, out is left untouched.
bool state_tree::get(const std::string& key, element& out) const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    auto it = values_.find(key);
    if (it == values_.end()) return false;
    out = it->second;
    return true;
}

std::string state_tree::get_text(const std::string& key, const std::string& fallback) const {
    element v;
    if (!get(key, v)) return fallback;
    return v.kind() == zarnjson::kind_string ? v.string_or_empty() : v.to_string();
}

void state_tree::add_watch(const std::string& prefix, watch w) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    watches_.emplace_back(prefix, std::move(w));
}

// Replaces an earlier handler of the same name; an empty function makes requests fail as if none
// were set.
void state_tree::on_request(const std::string& name, request_handler handler) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    handlers_[name] = std::move(handler);
}

int32_t state_tree::register_callback(const std::string& name, plugin_abi::state_callback_ifc* cb,
                                      bool enable, const std::string& node_path) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    const callback_key key{name, node_path};
    auto it = callbacks_.find(key);
    if (enable) {
        // Refused even when the same callback registers again, so each entry holds exactly one
        // reference.
        if (it != callbacks_.end()) return 1; // one owner per name and node
        cb->add_ref();
        callbacks_[key] = cb;
        return 0;
    }
    // Only the callback that was registered can take itself off; another pointer gets 1 and
    // changes nothing.
    if (it == callbacks_.end() || it->second != cb) return 1;
    callbacks_.erase(it);
    cb->release();
    return 0;
}

void state_tree::request(const std::string& name, const element& value, pending_reply reply) {
    request_handler handler;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        auto it = handlers_.find(name);
        // Copied so that it can run without the lock and may itself replace handlers or change the
        // tree.
        if (it != handlers_.end()) handler = it->second;
    }
    if (!handler) {
        reply.error("no handler for " + name);
        return;
    }
    // The handler now owns the reply and may move it elsewhere to answer later.
    handler(value, std::move(reply));
}

int64_t state_tree::record_broadcast(const std::string& name, const std::string& text) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    broadcasts_.emplace_back(name, text);
    return broadcast_result_.load();
}

std::vector<std::pair<std::string, std::string>> state_tree::broadcasts() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return broadcasts_;
}

std::map<state_tree::callback_key, plugin_abi::state_callback_ifc*>::const_iterator
state_tree::find_callback(const std::string& name, const std::string& node_path) const {
    if (!node_path.empty()) return callbacks_.find({name, node_path});
    // Pairs sort by name, then node path, so this lands on the name's lowest path: with "pause" on
    // "t.2" and "t.1" it finds "t.1", whichever was registered first.
    auto it = callbacks_.lower_bound({name, std::string()});
    return it != callbacks_.end() && it->first.first == name ? it : callbacks_.end();
}

bool state_tree::has_state_callback(const std::string& name, const std::string& node_path) const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return find_callback(name, node_path) != callbacks_.end();
}

namespace {

// A reply the host keeps while it waits for the plug-in's answer.
struct reply_box {
    // Guards every field below, the reference count included.
    std::mutex m;
    std::condition_variable cv;
    int refs = 1;
    bool done = false, ok = false;
    element value;
    std::string error;
};

// Returns the same box with one more reference, so an answer through any clone reaches the one
// waiting caller.
void* box_clone(void* c) {
    auto* b = static_cast<reply_box*>(c);
    std::lock_guard<std::mutex> g(b->m);
    ++b->refs;
    return b;
}
void box_release(void* c) {
    auto* b = static_cast<reply_box*>(c);
    bool last;
    {
        std::lock_guard<std::mutex> g(b->m);
        last = --b->refs == 0;
    }
    // Deleted only after the guard's scope has ended, because the guard must unlock a mutex that
    // still exists.
    if (last) delete b;
}
void box_value(void* c, const plugin_abi::abi_element_ops* ops, const void* v) {
    auto* b = static_cast<reply_box*>(c);
    element e;
    try {
        tarq_abi::make_element(e, ops, v);
    } catch (...) {
        // Carries on after a failed conversion so that the waiting caller is still woken.
        tarq::log_dropped("state_tree", "a value that does not convert answers null");
    }
    std::lock_guard<std::mutex> g(b->m);
    // The first answer wins; later values or errors are ignored.
    if (b->done) return;
    b->done = b->ok = true;
    b->value = std::move(e);
    b->cv.notify_all();
}
void box_error(void* c, const char* text) {
    auto* b = static_cast<reply_box*>(c);
    std::lock_guard<std::mutex> g(b->m);
    if (b->done) return;
    b->done = true;
    b->error = text ? text : "";
    b->cv.notify_all();
}
constexpr plugin_abi::abi_reply_ops k_box_ops{1, -1, box_clone, box_release, box_value, box_error};

} // namespace

// An empty result can mean either that the name is unknown or that it is registered on the root
// node.
std::string state_tree::state_callback_node(const std::string& name) const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    auto it = find_callback(name, {});
    return it == callbacks_.end() ? std::string() : it->first.second;
}

bool state_tree::call_state_callback(const std::string& name, const element& value, element& out,
                                     std::string& error, const std::string& node_path) {
    plugin_abi::state_callback_ifc* cb;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        auto it = find_callback(name, node_path);
        if (it == callbacks_.end()) {
            error = "no state callback " + name;
            return false;
        }
        cb = it->second;
        // Keeps the callback alive if it is unregistered once the lock is dropped.
        cb->add_ref();
    }
    auto* box = new reply_box;
    // The box starts with one reference for the reply passed to the plug-in; this second one keeps
    // it alive until the result is read. A plug-in that answers later adds a third with its own
    // clone.
    box_clone(box); // ours, released below
    cb->call(tarq_abi::string_ops(), &name, tarq_abi::element_ops(), &value,
             plugin_abi::abi_reply{&k_box_ops, box});
    box_release(box); // the host releases its reply after the call
    cb->release();
    bool ok;
    {
        std::unique_lock<std::mutex> l(box->m);
        // Returns at once if the answer came during the call. Otherwise it waits with no time
        // limit, so the callback must answer at some point, and not from work that needs this
        // thread.
        box->cv.wait(l, [box] { return box->done; });
        ok = box->ok;
        // Both outputs are overwritten whichever way the answer went, so the returned flag tells
        // which one counts.
        out = box->value;
        error = box->error;
    }
    box_release(box);
    return ok;
}

} // namespace host
