/*
 * Keeps the value tree in memory: ownership of payloads, change of kind, typed reads, and lookup,
 * creation and removal by path. kind_ decides which heap type payload_ points to, so the two have
 * to change together; payloads are allocated only in make and copy_from_ and deleted only in
 * reset. find, at_path and erase rely on parse_path_step, which cuts one step off the front of a
 * path and hands back the remainder. find and erase only walk what exists, while at_path builds
 * whatever is lacking.
 */
#include "foundation/json/zarnjson.h"

#include <utility>

#include "foundation/base/exception.h"
#include "foundation/text/strings.h"

namespace zarnjson {

namespace {

[[noreturn]] void raise_invalid_path() {
    throw tarq::exception("invalid_path");
}

constexpr int end_index = -1;

} // namespace

// One step of a member path: a key, or an index with its insert flag.
struct element::path_step {
    bool is_index = false;
    bool insert = false;
    int index = end_index;
    std::string_view key;
    std::string_view rest;
};

element::~element() {
    reset();
}

// Ownership moves by pointer, and the source becomes a plain null element whose destructor has
// nothing to free.
element::element(element&& other) noexcept
    : kind_(std::exchange(other.kind_, kind_null)),
      payload_(std::exchange(other.payload_, nullptr)) {}

element& element::operator=(element&& other) noexcept {
    // On self-assignment reset would delete the very payload that is to be taken over.
    if (this != &other) {
        reset();
        kind_ = std::exchange(other.kind_, kind_null);
        payload_ = std::exchange(other.payload_, nullptr);
    }
    return *this;
}

element::element(const element& other) {
    copy_from_(other);
}

void element::swap(element& other) noexcept {
    std::swap(kind_, other.kind_);
    std::swap(payload_, other.payload_);
}

// Deleting an array or object destroys its elements, which call reset in turn, so the recursion
// goes as deep as the tree.
void element::reset() noexcept {
    switch (kind_) {
    case kind_string:
    case kind_raw:
        delete &payload<std::string>();
        break;
    case kind_array:
        delete &payload<array_t>();
        break;
    case kind_object:
        delete &payload<object_t>();
        break;
    case kind_number:
        delete &payload<int64_t>();
        break;
    case kind_binary:
    case kind_raw_netbuf:
        delete &payload<netbuf>();
        break;
    // kind_null owns no payload.
    default:
        break;
    }
    kind_ = kind_null;
    payload_ = nullptr;
}

void element::copy_from_(const element& other) {
    if (this == &other) return;
    // The copy is built aside and swapped in at the end: an exception leaves this element as it
    // was, and other may even be a descendant, since the old tree is freed only when the local
    // goes out of scope.
    element copy;
    switch (other.kind_) {
    case kind_null:
        break;
    case kind_string:
    case kind_raw:
        copy.payload_ = new std::string(other.payload<std::string>());
        break;
    case kind_array:
        copy.payload_ = new array_t(other.payload<array_t>());
        break;
    case kind_object:
        copy.payload_ = new object_t(other.payload<object_t>());
        break;
    case kind_number:
        copy.payload_ = new int64_t(other.payload<int64_t>());
        break;
    case kind_binary:
    case kind_raw_netbuf:
        copy.payload_ = new netbuf(other.payload<netbuf>());
        break;
    default:
        tarq::raise_error_in("copy_from_");
    }
    // Set only once the payload exists; if an allocation throws earlier, the local is still null
    // and its destructor deletes nothing.
    copy.kind_ = other.kind_;
    swap(copy);
}

template <class T> T& element::make(uint32_t k) {
    // An element that already has kind k keeps its contents, so make_array on a filled array does
    // not empty it.
    if (kind_ != k) {
        // Allocated before reset, so a failed allocation leaves the old value in place; the
        // parentheses start a number at 0.
        T* fresh = new T();
        reset();
        payload_ = fresh;
        kind_ = k;
    }
    return payload<T>();
}

std::string& element::make_string() {
    return make<std::string>(kind_string);
}
element::array_t& element::make_array() {
    return make<array_t>(kind_array);
}
element::object_t& element::make_object() {
    return make<object_t>(kind_object);
}
int64_t& element::make_number() {
    return make<int64_t>(kind_number);
}
std::string& element::make_raw() {
    return make<std::string>(kind_raw);
}
netbuf& element::make_binary() {
    return make<netbuf>(kind_binary);
}
netbuf& element::make_raw_netbuf() {
    return make<netbuf>(kind_raw_netbuf);
}

const element::array_t* element::array_items() const {
    return kind_ == kind_array ? &payload<array_t>() : nullptr;
}

const element::object_t* element::object_members() const {
    return kind_ == kind_object ? &payload<object_t>() : nullptr;
}

bool element::get_number(int64_t& out) const {
    if (kind_ != kind_number) return false;
    out = payload<int64_t>();
    return true;
}

bool element::get_bool(bool& out) const {
    std::string text;
    // Strings are tried first, and the text "1" therefore gives false; only a real number is
    // compared with 1.
    if (get_string(text)) {
        out = text == "true";
        return true;
    }
    int64_t number = 0;
    if (!get_number(number)) return false;
    out = number == 1;
    return true;
}

bool element::get_string(std::string& out) const {
    if (kind_ == kind_string)
        out = payload<std::string>();
    else if (kind_ == kind_binary)
        out = payload<netbuf>().to_string();
    else
        return false;
    return true;
}

std::string element::string_or_empty(bool* was_string) const {
    std::string s;
    const bool ok = get_string(s);
    if (was_string) *was_string = ok;
    return s;
}

std::string* element::string_ref() {
    if (kind_ == kind_binary) {
        // The bytes are copied out first because make_string frees the netbuf.
        std::string s = payload<netbuf>().to_string();
        make_string().swap(s);
    }
    return kind_ == kind_string ? &payload<std::string>() : nullptr;
}

// ---- member paths ---------------------------------------------------------------

element::path_step element::parse_path_step(std::string_view path) {
    // The step's views point into path, whose characters must outlive it. For "a[2].c" the text
    // before the dot is "a[2]", which gives key "a" and rest "[2].c"; the next call reads index 2
    // and leaves "c".
    path_step step;
    const std::size_t dot = path.find('.');
    const std::string_view text = path.substr(0, dot);
    step.rest = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    const std::size_t open = text.find('[');
    const std::size_t close = open == std::string_view::npos ? open : text.find(']', open + 1);
    // Without a complete pair of brackets the whole text is a key, so "a[2" names a member of that
    // name.
    if (close == std::string_view::npos) {
        step.key = text;
        return step;
    }
    if (open > 0) { // "a[2].c": the key, then the path from "[" on
        step.key = text.substr(0, open);
        step.rest = path.substr(open);
        return step;
    }
    step.is_index = true;
    std::string_view inner = text.substr(1, close - 1);
    // "[+3]" asks at_path to insert at 3, "[]" means the end and "[+]" the front; step_into
    // ignores the flag.
    if (!inner.empty() && inner.front() == '+') {
        step.insert = true;
        inner.remove_prefix(1);
    }
    step.index = inner.empty() ? end_index : tarq::parse_int(inner);
    // "[1][2]" or "[1]x": what follows the bracket within the step goes on.
    if (close + 1 < text.size()) step.rest = path.substr(close + 1);
    return step;
}

element* element::step_into(const path_step& step) const {
    if (step.is_index) {
        if (kind_ != kind_array) return nullptr;
        auto& items = payload<array_t>();
        // For lookup and removal the end is the last existing item, whereas at_path adds a new one
        // there.
        if (step.index == end_index) return items.empty() ? nullptr : &items.back();
        if (step.index < 0 || static_cast<std::size_t>(step.index) >= items.size()) return nullptr;
        return &items[static_cast<std::size_t>(step.index)];
    }
    if (kind_ != kind_object) return nullptr;
    auto& members = payload<object_t>();
    const auto it = members.find(std::string(step.key));
    return it == members.end() ? nullptr : &it->second;
}

const element* element::find(std::string_view path) const {
    const element* e = this;
    while (e && !path.empty()) {
        const path_step step = parse_path_step(path);
        e = e->step_into(step);
        path = step.rest;
    }
    return e;
}

element* element::find(std::string_view path) {
    // as_const picks the const overload, without which this would call itself; the cast is sound
    // because the element was not const to begin with.
    return const_cast<element*>(std::as_const(*this).find(path));
}

std::string element::get_string_at(std::string_view path, const std::string& fallback,
                                   bool* found) const {
    std::string s;
    const element* e = find(path);
    // An element that exists but holds no string counts as not found and yields the fallback.
    const bool ok = e && e->get_string(s);
    if (found) *found = ok;
    return ok ? s : fallback;
}

element& element::at_path(std::string_view path) {
    // Steps already taken are not undone when a later one fails: with "a[70000]" member "a" has
    // been created before the index is refused.
    element* e = this;
    while (!path.empty()) {
        const path_step step = parse_path_step(path);
        path = step.rest;
        if (!step.is_index) {
            // An element of another kind on the way loses its value here and becomes an empty
            // object; make_array below does the same for index steps.
            auto& members = e->make_object();
            e = &members[std::string(step.key)];
            continue;
        }
        // Other negative indices are not positions; a huge one would fill memory with nulls.
        if (step.index < end_index || step.index > max_path_index) raise_invalid_path();
        // Growing or inserting can move the items, so references obtained earlier into this array
        // may no longer be valid.
        auto& items = e->make_array();
        if (step.index == end_index) {
            // On a filled array "[+]" puts a new null item in front; otherwise one is appended, so
            // each call with "[]" adds another.
            if (step.insert && !items.empty()) {
                items.emplace(items.begin());
                e = &items.front();
            } else {
                e = &items.emplace_back();
            }
            continue;
        }
        const auto n = static_cast<std::size_t>(step.index);
        // With two items, "[5]" grows the array to six, the new ones null, and "[+1]" shifts the
        // second item to position 2 and returns the new null at 1. Past the end the insert flag
        // makes no difference.
        if (n >= items.size())
            items.resize(n + 1);
        else if (step.insert)
            items.emplace(items.begin() + static_cast<std::ptrdiff_t>(n));
        e = &items[n];
    }
    return *e;
}

void element::erase(std::string_view path) {
    if (path.empty()) {
        reset();
        return;
    }
    const std::vector<std::string> pieces = tarq::split(path, '.');
    if (pieces.empty()) { // only dots: as empty as the empty path
        reset();
        return;
    }
    // The walk changes nothing until the final step, so a path that fails leaves the tree as it
    // was.
    element* e = this;
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        e = e->find(pieces[i]);
        if (!e) raise_invalid_path();
    }
    // Inside the last piece ("a", "a[2]", "[2]") all steps but the final one are walked.
    std::string_view last = pieces.back();
    path_step step = parse_path_step(last);
    // For the last piece "a[2]" this enters member "a" and stops with step at index 2, leaving e
    // on the array that has to lose the item rather than on the item itself.
    while (!step.rest.empty()) {
        e = e->step_into(step);
        if (!e) raise_invalid_path();
        step = parse_path_step(step.rest);
    }
    if (!step.is_index) {
        if (e->kind_ != kind_object || e->payload<object_t>().erase(std::string(step.key)) == 0)
            raise_invalid_path();
        return;
    }
    if (e->kind_ != kind_array) raise_invalid_path();
    auto& items = e->payload<array_t>();
    std::size_t n = 0;
    // "[]" removes the last item; on an empty array it falls through to the failure, as there is
    // nothing to remove.
    if (step.index == end_index && !items.empty())
        n = items.size() - 1;
    else if (step.index >= 0 && static_cast<std::size_t>(step.index) < items.size())
        n = static_cast<std::size_t>(step.index);
    else
        raise_invalid_path();
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(n));
}

} // namespace zarnjson
