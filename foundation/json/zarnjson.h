// zarnjson::element: the system's dynamic value (null, string, array, object,
// 64-bit integer, unparsed JSON text, binary string, JSON text in a netbuf) with
// a pure-ASCII JSON text form, a tolerant parser, a packet form and dotted
// member paths such as "a.b[2].c". One thread at a time uses a tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/io/netbuf.h"

namespace zarnjson {

enum kind : uint32_t {
    kind_null = 0,
    kind_string = 1,
    kind_array = 2,
    kind_object = 3,
    kind_number = 4,
    kind_raw = 5,        // JSON text kept unparsed
    kind_binary = 6,     // a string held in a netbuf
    kind_raw_netbuf = 7, // JSON text kept unparsed in a netbuf
};

class js_writer;
class json_parser;

class element {
  public:
    using array_t = std::vector<element>;
    using object_t = std::map<std::string, element>;

    // Nesting deeper than this is refused by the parser and by pop: the tree
    // operations recurse and must stay within a thread's stack.
    static constexpr std::size_t max_depth = 512;
    // pop refuses a frame that holds more elements than this: each costs far
    // more memory than its one byte on the wire. Room for listings of
    // a quarter of a million entries.
    static constexpr std::size_t max_pop_elements = std::size_t{1} << 21;
    // at_path refuses to grow an array to more items than this.
    static constexpr int max_path_index = 65535;

    element() noexcept = default;
    ~element();
    element(element&& other) noexcept;
    element& operator=(element&& other) noexcept;
    element(const element& other);
    element& operator=(const element& other) {
        copy_assign(other);
        return *this;
    }
    void swap(element& other) noexcept;
    // Deep copy; the buffers of kinds 6 and 7 are shared, not copied.
    void copy_assign(const element& other) { copy_from_(other); }
    void copy_from_(const element& other);

    uint32_t kind() const { return kind_; }
    void reset() noexcept;

    // Turn the element into that kind with an empty payload (0 for the number)
    // unless it has that kind already, and return the payload.
    std::string& make_string();
    array_t& make_array();
    object_t& make_object();
    int64_t& make_number();
    std::string& make_raw();
    netbuf& make_binary();
    netbuf& make_raw_netbuf();

    // The payload of an array or object; null for other kinds.
    const array_t* array_items() const;
    const object_t* object_members() const;

    bool get_number(int64_t& out) const;
    // A string (or binary string) is true when exactly "true", a number when 1;
    // other kinds answer false and leave out unchanged.
    bool get_bool(bool& out) const;
    // Kind 1, or kind 6's bytes.
    bool get_string(std::string& out) const;
    std::string string_or_empty(bool* was_string = nullptr) const;
    // Converts kind 6 to kind 1 in place; the string of a kind-1 element, else null.
    std::string* string_ref();

    element* find(std::string_view path);
    const element* find(std::string_view path) const;
    std::string get_string_at(std::string_view path, const std::string& fallback,
                              bool* found = nullptr) const;
    // The element at path, created on the way; fails with "invalid_path" for an
    // index it cannot reach.
    element& at_path(std::string_view path);
    // Removes the member or item named by path; "invalid_path" when there is none.
    void erase(std::string_view path);

    void to_javascript(netbuf& out) const;
    std::string to_string() const;
    void parse(std::string_view text);
    void parse_json_(const char* address, std::size_t length);

    // The packet form: the kind is always the last value pushed.
    void push(netbuf& packet) const;
    void pop(netbuf& packet, bool keep_binary = false);

  private:
    friend class js_writer;
    friend class json_parser;
    struct path_step;
    static path_step parse_path_step(std::string_view path);
    element* step_into(const path_step& step) const;
    // budget: the elements this pop may still build.
    void pop_(netbuf& packet, bool keep_binary, std::size_t depth, std::size_t& budget);
    template <class T> T& payload() const { return *static_cast<T*>(payload_); }
    template <class T> T& make(uint32_t k);

    uint32_t kind_ = kind_null;
    void* payload_ = nullptr;
};

// Appends s as a JSON string: UTF-8 read leniently, every unit outside
// 0x20-0x7E and each of " & ' < > \ as a lower-case \u escape.
void write_js_string(netbuf& out, std::string_view s);

} // namespace zarnjson
