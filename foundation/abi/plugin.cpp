/*
 * Carries requests, futures and texts between this side and the host through tables of plain
 * function pointers. A host request enters state_callback_proxy::call, is copied into an element,
 * runs as a task through call_async, and its outcome leaves through fut_deliver on a cloned reply.
 * In the other direction, future_reply_ops and future_reply_context let a reply complete one of
 * our futures. Translation reads the shared g_host pointer at each call and falls back to the
 * source text while it is null. A proxy needs set_node before subscribe, and subscribe before a
 * broadcast under that name.
 */
#include "foundation/abi/plugin.h"

#include <cstring>
#include <mutex>
#include <new>

#include "foundation/base/exception.h"
#include "foundation/fs/file_system.h"
#include "foundation/fs/path.h"
#include "foundation/log/log.h"
#include "foundation/task/task.h"
#include "foundation/task/thread.h"

namespace tarq {

void* query_host_interface(plugin_abi::host_ifc* host, const char* name) {
    // The query_interface slot exists only from version 9, so on version 8 the call would go
    // through a table entry that is not there.
    if (!host || host->version() <= 8) return nullptr;
    return host->query_interface(name);
}

} // namespace tarq

namespace plugin {

using zarnjson::element;
using element_fut = tarq::fut<element>;

namespace {

// Borrowed pointer: host_ifc has no add_ref, so the object must outlive its use here. The atomic
// covers the pointer, not the object's lifetime.
std::atomic<plugin_abi::host_ifc*> g_host{nullptr};

// ---- the reply table of our futures -----------------------------------------

struct fut_holder {
    element_fut f;
};
element_fut& held(void* ctx) {
    return static_cast<fut_holder*>(ctx)->f;
}

// Gives the caller a holder of its own, to be freed with fut_release; null when the allocation
// fails.
void* fut_clone(void* ctx) {
    return new (std::nothrow) fut_holder{held(ctx)};
}
void fut_release(void* ctx) {
    delete static_cast<fut_holder*>(ctx);
}

// A value arriving after the future has ended is dropped. If the value cannot be converted, the
// future fails with that error, so a waiter still gets an outcome.
void fut_value(void* ctx, const tarq_abi::abi_element_ops* ops, const void* value) {
    try {
        if (held(ctx).status() != tarq::fut_pending) return;
        element e;
        tarq_abi::make_element(e, ops, value);
        held(ctx).set_value(std::move(e));
    } catch (const tarq::exception& e) {
        held(ctx).set_exception(e);
    } catch (...) {
        held(ctx).set_exception(tarq::exception());
    }
}

void fut_error(void* ctx, const char* text) {
    try {
        held(ctx).set_exception(tarq::exception(text ? text : ""));
    } catch (...) {
        tarq::log_dropped(
            "plugin",
            "the host's future is failed at most once; a second failure has nowhere to go");
    }
}

// Null means the value was written to target. A non-null result, here the empty text, means
// failure, so callers must test the pointer and not the length.
const char* fut_read(void* ctx, const tarq_abi::abi_element_writer_ops* writer, void* target) {
    try {
        const element& v = held(ctx).get();
        writer->set(target, tarq_abi::element_ops(), &v);
        return nullptr;
    } catch (...) {
        return "";
    }
}

const char* fut_wait_read(void* ctx, const tarq_abi::abi_element_writer_ops* writer, void* target) {
    try {
        held(ctx).wait(-1, false);
    } catch (...) {
        tarq::log_dropped("plugin", "the read below reports how the future ended");
    }
    return fut_read(ctx, writer, target);
}

// The callback gets only arg, not the outcome, which has to be fetched with fut_read. The result 0
// says the callback was registered, -1 that it was not.
int32_t fut_on_complete(void* ctx, void (*callback)(void*), void* arg) {
    try {
        tarq::start_xtask(tarq::inline_executor(), held(ctx),
                          [callback, arg](element_fut) { callback(arg); });
        return 0;
    } catch (...) {
        return -1;
    }
}

// Removal is refused every time, so whatever arg points to must stay valid until the callback has
// run.
int32_t fut_remove_callback(void*, void (*)(void*), void*) {
    return -1;
}

// Hands the final future to a reply: its value, or its failure's text.
void fut_deliver(void* ctx, tarq_abi::abi_reply reply) {
    try {
        const element& v = held(ctx).get();
        reply.ops->value(reply.context, tarq_abi::element_ops(), &v);
    } catch (const tarq::exception& e) {
        reply.ops->error(reply.context, e.what());
    } catch (...) {
        reply.ops->error(reply.context, "");
    }
}

#pragma pack(push, 1)
// The reply part must stay first, because future_reply_ops hands out its address and the other
// entries lie at fixed offsets behind it.
struct abi_future_ops_table {
    tarq_abi::abi_reply_ops reply;
    const char* (*read)(void*, const tarq_abi::abi_element_writer_ops*, void*);
    const char* (*wait_read)(void*, const tarq_abi::abi_element_writer_ops*, void*);
    int32_t (*on_complete)(void*, void (*)(void*), void*);
    int32_t (*remove_callback)(void*, void (*)(void*), void*);
    void (*deliver)(void*, tarq_abi::abi_reply);
    int32_t (*on_complete_2)(void*, void (*)(void*), void*);
    void* unused;
};
#pragma pack(pop)
// Two 4-byte integers and four 8-byte pointers make the reply part 40 bytes; deliver follows four
// more pointers at 40 + 32 = 72, and three pointers from there end at 96.
static_assert(offsetof(abi_future_ops_table, read) == 40 &&
              offsetof(abi_future_ops_table, deliver) == 72 && sizeof(abi_future_ops_table) == 96);

constexpr abi_future_ops_table k_future_ops{{2, -1, fut_clone, fut_release, fut_value, fut_error},
                                            fut_read,
                                            fut_wait_read,
                                            fut_on_complete,
                                            fut_remove_callback,
                                            fut_deliver,
                                            fut_on_complete,
                                            nullptr};

void netbuf_append(netbuf_handle buffer, const char* p, std::size_t n) {
    // reserve takes a signed 32-bit length, so a larger n would not survive the cast below.
    if (!buffer || !p || n == 0 || n > 0x7FFFFFFF) return;
    try {
        uint8_t* dst = netbuf_fn_table::installed().reserve(buffer, static_cast<int32_t>(n), 1);
        if (dst) std::memcpy(dst, p, n);
    } catch (...) {
        tarq::log_dropped("plugin", "the host's buffer took none of the bytes; its length says so");
    }
}

class host_translator final : public tarq::tr_callback {
  public:
    std::string translate(const std::string& context, const std::string& text) override {
        plugin_abi::host_ifc* h = host();
        if (!h) return text;
        netbuf out;
        h->translate(tarq_abi::string_ops(), &context, tarq_abi::string_ops(), &text, 0,
                     netbuf_append, out.handle());
        return out.to_string();
    }
    std::string reserved_3() override { return {}; }
};

// Strings are substituted as their bare text and integers in decimal; other kinds use the
// element's own text form.
std::string element_text(const element& e) {
    if (e.kind() == zarnjson::kind_string) return e.string_or_empty();
    int64_t n;
    if (e.get_number(n)) return std::to_string(n);
    return e.to_string();
}

// The search resumes behind the inserted text, so a replacement that contains from is not expanded
// again and the loop ends. from must not be empty.
void replace_all_in(std::string& s, const std::string& from, const std::string& to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

} // namespace

plugin_abi::host_ifc* host() {
    return g_host.load();
}
void set_host(plugin_abi::host_ifc* h) {
    g_host.store(h);
}

const tarq_abi::abi_reply_ops* future_reply_ops() {
    return &k_future_ops.reply;
}
void* future_reply_context(const element_fut& f) {
    return new fut_holder{f};
}

// ---- state_callback_proxy -----------------------------------------------------

state_callback_proxy::state_callback_proxy(tarq::post_fn post, void* context)
    : executor_(post ? tarq::executor_pair{post, context} : tarq::inline_executor()) {}

state_callback_proxy::~state_callback_proxy() = default;

void state_callback_proxy::set_node(plugin_abi::host_state_node* node) {
    node_.assign(node);
}

// The task holds a reference to the proxy, so the host may release its own before handle() runs.
// Overriding this lets a subclass answer with a future of its own.
element_fut state_callback_proxy::call_async(const std::string& name, const element& value) {
    return tarq::start_mtask(executor_, tarq::refc_obj<state_callback_proxy>(this),
                             &state_callback_proxy::handle_task, name, value);
}

// Returns 0 even on failure, since errors travel through the reply.
int32_t state_callback_proxy::call(const plugin_abi::abi_string_ops* name_ops, const void* name,
                                   const plugin_abi::abi_element_ops* value_ops, const void* value,
                                   plugin_abi::abi_reply reply) {
    try {
        tarq::refc_obj<state_callback_proxy> self(this);
        element v;
        tarq_abi::make_element(v, value_ops, value);
        element_fut f = call_async(tarq_abi::copy_to_string(name_ops, name), v);
        // The request may finish after this call returns, so the answer goes to a clone of the
        // reply context, which the completion task releases after delivering.
        plugin_abi::abi_reply mine{reply.ops, reply.ops->clone(reply.context)};
        tarq::start_xtask(tarq::inline_executor(), f, [mine](element_fut done) {
            fut_holder h{done};
            fut_deliver(&h, mine);
            mine.ops->release(mine.context);
        });
    } catch (const tarq::exception& e) {
        reply.ops->error(reply.context, e.what());
    } catch (...) {
        reply.ops->error(reply.context, "unhandled");
    }
    return 0;
}

void state_callback_proxy::subscribe(const std::string& name) {
    tarq::refc_obj<state_callback_proxy> self(this);
    plugin_abi::host_state_node* n = node_.operator->();
    // Only names the host accepted are recorded, and state_callback_broadcast checks against this
    // list.
    if (n->register_state_callback(tarq_abi::string_ops(), &name, this, 1, 0) == 0)
        names_.push_back(name);
}

void state_callback_proxy::unsubscribe_all() {
    tarq::refc_obj<state_callback_proxy> self(this);
    plugin_abi::host_state_node* n = node_.operator->();
    std::vector<std::string> names;
    // Emptying the member first means the loop walks a private list, unaffected if the host calls
    // back into the proxy while unregistering.
    names.swap(names_);
    for (const auto& name : names)
        n->register_state_callback(tarq_abi::string_ops(), &name, this, 0, 0);
}

void state_callback_proxy::state_callback_broadcast(const std::string& name,
                                                    const std::string& text) {
    bool subscribed = false;
    for (const auto& n : names_)
        subscribed = subscribed || n == name;
    if (!subscribed)
        tarq::crash_now(); // broadcasting under a name never subscribed is a programming error
    plugin_abi::host_state_node* n = node_.operator->();
    // Only the low 32 bits of the 64-bit result decide success.
    if (static_cast<int32_t>(
            n->broadcast(tarq_abi::string_ops(), &name, tarq_abi::string_ops(), &text)) != 0)
        throw tarq::exception::error_in("state_callback_broadcast");
}

// ---- state ---------------------------------------------------------------------

state::~state() {
    // detach calls into the host and may throw, which must not leave a destructor.
    try {
        detach();
    } catch (...) {
        std::terminate();
    }
}

bool state::attach(plugin_abi::host_state_node* provider, const std::string& name) {
    // An empty name_ marks a detached entry, hence an empty name is refused, as is a second attach
    // without a detach between.
    if (name.empty() || !name_.empty() || !provider) return false;
    // child returns a reference that already belongs to us, so it is adopted without another
    // add_ref.
    node_ = tarq_abi::ref<plugin_abi::host_state_node>::adopt(
        provider->child(tarq_abi::string_ops(), &name));
    name_ = name;
    // fetch_add returns the old count, so only the step from 0 to 1 publishes. With two entries,
    // the first attach writes 1, the second nothing; the first detach (2 to 1) writes nothing, the
    // last (1 to 0) writes 0. Each writes through its own node, so entries sharing a counter must
    // name the same one.
    if (counter_->fetch_add(1) == 0) set_number("", 1);
    return true;
}

// Repeated calls do nothing, which lets the destructor follow an explicit detach. node_ is kept,
// so set_value still reaches the node afterwards.
void state::detach() {
    if (name_.empty()) return;
    if (counter_->fetch_sub(1) == 1) set_number("", 0);
    name_.clear();
}

void state::set_number(const std::string& key, int64_t value) {
    element e;
    e.make_number() = value;
    set_value(key, e);
}

void state::set_value(const std::string& key, const element& value) {
    if (!node_) return;
    node_->set(tarq_abi::string_ops(), &key, tarq_abi::element_ops(), &value, 0);
}

// ---- translation ------------------------------------------------------------------

tarq::tr_callback& get_translator() {
    // Never deleted, so the reference stays valid even for code running during static destruction.
    static host_translator* dummy = new host_translator;
    return *dummy;
}

tr_context::tr_context(tarq::tr_callback& translator, const std::string& context)
    : context_(context), translator_(translator) {
    // Also makes args_ an object from the start, which add relies on when it walks the members.
    args_.make_object()["ctx"].make_string() = context;
}

// Argument names carry their own percent signs: with "%user%" set to "Ann", a translation "Hello
// %user%" is stored under key as "Hello Ann", and the untranslated text under key + "_tr1".
// Without a substitution the suffix is "_tr".
std::string tr_context::add(const std::string& key, const std::string& text) {
    std::string out = translator_.translate(context_, text);
    bool replaced = false;
    if (out.find('%') != std::string::npos) {
        for (const auto& [name, value] : *args_.object_members()) {
            // Skips plain members such as "ctx" and results of earlier add calls; the length test
            // also rules out "%%", which encloses no name.
            if (name.size() <= 2 || name.front() != '%' || name.back() != '%') continue;
            if (out.find(name) == std::string::npos) continue;
            replace_all_in(out, name, element_text(value));
            replaced = true;
        }
    }
    auto& members = args_.make_object();
    members[key + (replaced ? "_tr1" : "_tr")].make_string() = text;
    members[key].make_string() = out;
    return out;
}

void set_dialog_titles(tr_context& context, const std::string& name, const std::string& text) {
    const std::string translated = context.add("titles." + name, text);
    context.args().at_path("titlesForButtons." + name).make_string() = translated;
}

std::string get_this_dll_dir() {
    return tarq::get_directory(tarq::get_this_dll_path());
}

} // namespace plugin
