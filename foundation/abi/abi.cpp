/*
 * Implements both directions of the boundary. Going out, constant tables let the other side read
 * our strings and elements, and each child is handed over with the same element table, so nested
 * values are walked alike. Coming in, a value is read through whatever table accompanies it and
 * rebuilt recursively as an element of our own. Strings, arrays, objects and numbers are lent as
 * pointers into the element, so it must stay alive and unchanged while they are used. Exceptions
 * are stopped in the functions that the other side calls back during a conversion.
 */
#include "foundation/abi/abi.h"

#include "foundation/base/exception.h"
#include "foundation/json/zarnjson.h"

namespace tarq_abi {

namespace {

using zarnjson::element;

const element& el(const void* v) {
    return *static_cast<const element*>(v);
}

// string_ref and std::string both begin with {pointer, length}.
const char* str_data(const void* s) {
    return static_cast<const string_ref*>(s)->data;
}
std::size_t str_size(const void* s) {
    return static_cast<const string_ref*>(s)->size;
}
constexpr abi_string_ops k_string_ops{0, str_data, str_size};

void out_assign(void* s, const char* p, std::size_t n) {
    // The target must be a real std::string here; a string_ref shares only the leading fields and
    // cannot be written through these operations.
    static_cast<std::string*>(s)->assign(p, n);
}
void out_append(void* s, const char* p, std::size_t n) {
    static_cast<std::string*>(s)->append(p, n);
}
char* out_clear(void* s) {
    auto* str = static_cast<std::string*>(s);
    str->clear();
    return str->data();
}
constexpr abi_string_out_ops k_string_out_ops{0, out_assign, out_append, out_clear};

netbuf_handle shared_handle(const element& e, uint32_t kind) {
    // A kind mismatch yields a newly created buffer rather than a null handle. The check also has
    // to precede the accessors below, which are non-const and chosen by kind.
    if (e.kind() != kind) return netbuf_fn_table::installed().create();
    // The element's buffer is reached through a non-const accessor of the same kind.
    auto& buffer = kind == zarnjson::kind_binary ? const_cast<element&>(e).make_binary()
                                                 : const_cast<element&>(e).make_raw_netbuf();
    return netbuf_fn_table::installed().copy_range(buffer.handle(), 0, netbuf::whole);
}

uint32_t el_kind(const void* v) {
    return v ? el(v).kind() : 0xFFFFFFFFu;
}
netbuf_handle el_binary(const void* v) {
    return shared_handle(el(v), zarnjson::kind_binary);
}
netbuf_handle el_raw_netbuf(const void* v) {
    return shared_handle(el(v), zarnjson::kind_raw_netbuf);
}

string_pair el_string_of(const void* v, uint32_t kind) {
    // A mismatch keeps the table and nulls only the object, which copy_to_string reads as empty
    // text.
    if (!v || el(v).kind() != kind) return {&k_string_ops, nullptr};
    // Kinds 1 and 5 keep a std::string payload.
    auto& e = const_cast<element&>(el(v));
    return {&k_string_ops, kind == zarnjson::kind_string ? &e.make_string() : &e.make_raw()};
}
string_pair el_string(const void* v) {
    return el_string_of(v, zarnjson::kind_string);
}
string_pair el_raw(const void* v) {
    return el_string_of(v, zarnjson::kind_raw);
}

value_pair arr_item(const void* a, std::size_t i) {
    const auto& items = *static_cast<const element::array_t*>(a);
    // An index past the end gives a null object with a usable table; its kind reads as 0xFFFFFFFF,
    // which make_depth rejects.
    return {element_ops(), i < items.size() ? &items[i] : nullptr};
}
std::size_t arr_count(const void* a) {
    return static_cast<const element::array_t*>(a)->size();
}
constexpr abi_array_ops k_array_ops{0, -1, arr_item, arr_count};

const element* obj_find(const void* o, const abi_string_ops* key_ops, const void* key) {
    const auto& members = *static_cast<const element::object_t*>(o);
    // The key belongs to the other side and is readable only through its table, so it is copied
    // before the search. A null key searches for the empty name.
    auto it = members.find(copy_to_string(key_ops, key));
    return it == members.end() ? nullptr : &it->second;
}
int32_t obj_has(const void* o, const abi_string_ops* ko, const void* k) {
    return obj_find(o, ko, k) ? 1 : 0;
}
int32_t obj_get(const void* o, const abi_string_ops* ko, const void* k,
                const abi_element_writer_ops* w, void* target) {
    const element* e = obj_find(o, ko, k);
    if (!e) return 0;
    // The result 1 says that the member exists, not that it was stored: our own writer swallows a
    // failed conversion and leaves the target null.
    w->set(target, element_ops(), e);
    return 1;
}
std::size_t obj_count(const void* o) {
    return static_cast<const element::object_t*>(o)->size();
}
// The callback is the other side's and does not throw.
void obj_for_each(const void* o, member_callback cb, void* ctx) {
    for (const auto& [key, value] : *static_cast<const element::object_t*>(o))
        cb(ctx, &k_string_ops, &key, element_ops(), &value);
}
constexpr abi_object_ops k_object_ops{0, -1, obj_has, obj_get, obj_count, obj_for_each};

array_pair el_array(const void* v) {
    if (!v || el(v).kind() != zarnjson::kind_array) return {&k_array_ops, nullptr};
    // The object is the element's inner container, not the element, matching the casts in arr_item
    // and arr_count.
    return {&k_array_ops, el(v).array_items()};
}
object_pair el_object(const void* v) {
    if (!v || el(v).kind() != zarnjson::kind_object) return {&k_object_ops, nullptr};
    return {&k_object_ops, el(v).object_members()};
}
const int64_t* el_number(const void* v) {
    if (!v || el(v).kind() != zarnjson::kind_number) return nullptr;
    return &const_cast<element&>(el(v)).make_number();
}

// The order must follow the fields of abi_element_ops. Binary and raw buffer have the same
// signature, as do string and raw text, so swapping them would still compile.
constexpr abi_element_ops k_element_ops{0,         0,      el_kind,  el_binary, el_raw_netbuf,
                                        el_string, el_raw, el_array, el_object, el_number};

// Called by the host: nothing may be thrown back across.
void writer_set(void* target, const abi_element_ops* ops, const void* value) {
    try {
        make_element(*static_cast<element*>(target), ops, value);
    } catch (...) {
        // A failed conversion leaves a null element instead of the target's earlier value.
        static_cast<element*>(target)->reset();
    }
}
constexpr abi_element_writer_ops k_writer_ops{0, 0, writer_set};

// Context for one object's for_each call. The depth is that of the members, already one more than
// the object's, and failed carries an error past the other side's frames.
struct member_sink {
    element::object_t* members;
    std::size_t depth;
    bool failed;
};

void make_depth(element& out, const abi_element_ops* ops, const void* value, std::size_t depth);

// Called back by the other side's for_each: failures are kept, not thrown through it.
void member_into(void* ctx, const abi_string_ops* ko, const void* key, const abi_element_ops* vo,
                 const void* v) {
    auto* sink = static_cast<member_sink*>(ctx);
    // The callback cannot stop the iteration, so the members after a failure are merely skipped.
    if (sink->failed) return;
    try {
        // A repeated key finds the existing entry and overwrites it, so the last value wins. An
        // entry left by a failed conversion is dropped with the whole object.
        make_depth((*sink->members)[copy_to_string(ko, key)], vo, v, sink->depth);
    } catch (...) {
        sink->failed = true;
    }
}

// Converts one value and recurses for its children, with the top at depth 0: in [[1]] the number
// is at depth 2. A value at max_depth is still accepted and the next level throws, which bounds
// the recursion however deeply the other side nests. The table itself must not be null.
void make_depth(element& out, const abi_element_ops* ops, const void* value, std::size_t depth) {
    if (depth > element::max_depth) throw tarq::exception::error_in("make");
    const uint32_t kind = ops->kind(value);
    switch (kind) {
    case zarnjson::kind_null:
        out.reset();
        return;
    case zarnjson::kind_string:
        out.make_string() = copy_to_string(ops->string(value));
        return;
    case zarnjson::kind_raw:
        out.make_raw() = copy_to_string(ops->raw(value));
        return;
    case zarnjson::kind_number: {
        const int64_t* n = ops->number(value);
        out.make_number() = n ? *n : 0;
        return;
    }
    case zarnjson::kind_array: {
        const array_pair a = ops->array(value);
        // Built aside and moved in at the end, so that a throw from a nested item leaves out as it
        // was.
        element converted;
        auto& items = converted.make_array();
        // A null array object counts as empty, just as a null number above becomes 0.
        const std::size_t n = a.obj ? a.ops->count(a.obj) : 0;
        for (std::size_t i = 0; i < n; ++i) {
            const value_pair item = a.ops->item(a.obj, i);
            items.emplace_back();
            make_depth(items.back(), item.ops, item.obj, depth + 1);
        }
        out = std::move(converted);
        return;
    }
    case zarnjson::kind_object: {
        const object_pair o = ops->object(value);
        element converted;
        member_sink sink{&converted.make_object(), depth + 1, false};
        if (o.obj) o.ops->for_each(o.obj, member_into, &sink);
        // Thrown only once for_each has returned. The members' original exception is not kept, so
        // this general error replaces it.
        if (sink.failed) throw tarq::exception::error_in("make");
        out = std::move(converted);
        return;
    }
    case zarnjson::kind_binary:
    case zarnjson::kind_raw_netbuf: {
        netbuf shared(kind == zarnjson::kind_binary ? ops->binary(value) : ops->raw_netbuf(value),
                      false);
        element converted;
        (kind == zarnjson::kind_binary ? converted.make_binary() : converted.make_raw_netbuf()) =
            std::move(shared);
        out = std::move(converted);
        return;
    }
    default:
        // Also reached for a null value pointer, whose kind our table reports as 0xFFFFFFFF.
        throw tarq::exception::error_in("make");
    }
}

} // namespace

const abi_string_ops* string_ops() {
    return &k_string_ops;
}
const abi_string_out_ops* string_out_ops() {
    return &k_string_out_ops;
}
const abi_element_ops* element_ops() {
    return &k_element_ops;
}
const abi_element_writer_ops* element_writer_ops() {
    return &k_writer_ops;
}

value_pair pass(const zarnjson::element& v) {
    // Only the address is taken, so the element must outlive the pair.
    return {&k_element_ops, &v};
}

std::string copy_to_string(const abi_string_ops* ops, const void* s) {
    if (!ops || !s) return {};
    const char* p = ops->data(s);
    const std::size_t n = ops->size(s);
    // The length decides, so zero bytes inside the text are kept. A null data pointer gives empty
    // text whatever the size says.
    return p && n ? std::string(p, n) : std::string();
}

std::string copy_to_string(string_pair s) {
    return copy_to_string(s.ops, s.obj);
}

void make_element(zarnjson::element& out, const abi_element_ops* ops, const void* value) {
    // Errors leave here as exceptions, so a function called from the other side has to catch them,
    // as writer_set does.
    make_depth(out, ops, value, 0);
}

} // namespace tarq_abi
