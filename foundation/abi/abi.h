// The plug-in boundary's crossing forms: strings, values, replies and futures
// travel as pairs of a constant function table ("ops") and an object. The
// tables are packed with fixed offsets shared with the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/io/netbuf.h"

namespace zarnjson {
class element;
}

namespace tarq_abi {

// A string object: {pointer to the bytes, length}; std::string starts the same way.
struct string_ref {
    const char* data;
    std::size_t size;
};
static_assert(sizeof(std::string) >= sizeof(string_ref));

#pragma pack(push, 1)
struct abi_string_ops {
    int32_t zero;
    const char* (*data)(const void* s);
    std::size_t (*size)(const void* s);
};
struct abi_string_out_ops {
    int32_t zero;
    void (*assign)(void* s, const char* p, std::size_t n);
    void (*append)(void* s, const char* p, std::size_t n);
    char* (*clear)(void* s);
};
#pragma pack(pop)

struct string_pair {
    const abi_string_ops* ops;
    const void* obj;
};

struct abi_element_ops;
struct value_pair {
    const abi_element_ops* ops;
    const void* obj;
};

#pragma pack(push, 1)
struct abi_array_ops {
    int32_t zero;
    int32_t minus_one;
    value_pair (*item)(const void* array, std::size_t index);
    std::size_t (*count)(const void* array);
};
using member_callback = void (*)(void* context, const abi_string_ops* key_ops, const void* key,
                                 const abi_element_ops* value_ops, const void* value);
struct abi_element_writer_ops;
struct abi_object_ops {
    int32_t zero;
    int32_t minus_one;
    int32_t (*has)(const void* object, const abi_string_ops* key_ops, const void* key);
    int32_t (*get)(const void* object, const abi_string_ops* key_ops, const void* key,
                   const abi_element_writer_ops* writer, void* target);
    std::size_t (*count)(const void* object);
    void (*for_each)(const void* object, member_callback callback, void* context);
};
#pragma pack(pop)

struct array_pair {
    const abi_array_ops* ops;
    const void* obj;
};
struct object_pair {
    const abi_object_ops* ops;
    const void* obj;
};

#pragma pack(push, 1)
struct abi_element_ops {
    int32_t zero0;
    int32_t zero1;
    uint32_t (*kind)(const void* value);            // 0xFFFFFFFF for a null value pointer
    netbuf_handle (*binary)(const void* value);     // kind 6: a new shared buffer
    netbuf_handle (*raw_netbuf)(const void* value); // kind 7
    string_pair (*string)(const void* value);       // kind 1
    string_pair (*raw)(const void* value);          // kind 5
    array_pair (*array)(const void* value);         // kind 2
    object_pair (*object)(const void* value);       // kind 3
    const int64_t* (*number)(const void* value);    // kind 4
};
struct abi_element_writer_ops {
    int32_t zero0;
    int32_t zero1;
    void (*set)(void* target, const abi_element_ops* ops, const void* value);
};
struct abi_int_reader_ops {
    int32_t zero0;
    int32_t zero1;
    int32_t (*get)(const void* cell);
};
struct abi_int_writer_ops {
    int32_t zero0;
    int32_t zero1;
    void (*set)(void* cell, int32_t value);
};
struct abi_reply_ops {
    int32_t version;
    int32_t minus_one;
    void* (*clone)(void* context);
    void (*release)(void* context);
    void (*value)(void* context, const abi_element_ops* ops, const void* value);
    void (*error)(void* context, const char* text);
};
#pragma pack(pop)

struct abi_reply {
    const abi_reply_ops* ops;
    void* context;
};

static_assert(sizeof(abi_string_ops) == 20);
static_assert(sizeof(abi_string_out_ops) == 28);
static_assert(offsetof(abi_array_ops, item) == 8 && offsetof(abi_array_ops, count) == 16);
static_assert(offsetof(abi_object_ops, for_each) == 32);
static_assert(offsetof(abi_element_ops, kind) == 8 && offsetof(abi_element_ops, number) == 64);
static_assert(offsetof(abi_element_writer_ops, set) == 8);
static_assert(offsetof(abi_reply_ops, clone) == 8 && offsetof(abi_reply_ops, error) == 32);

// Our tables over std::string, string_ref and zarnjson::element.
const abi_string_ops* string_ops();         // std::string or string_ref objects
const abi_string_out_ops* string_out_ops(); // std::string objects
const abi_element_ops* element_ops();       // zarnjson::element objects
const abi_element_writer_ops* element_writer_ops();

inline string_pair pass(const std::string& s) {
    return {string_ops(), &s};
}
value_pair pass(const zarnjson::element& v);

// The text of a string pair; empty for a null pair.
std::string copy_to_string(string_pair s);
std::string copy_to_string(const abi_string_ops* ops, const void* s);
// A value pair into an element; an unknown kind throws ":Error in 'make'".
void make_element(zarnjson::element& out, const abi_element_ops* ops, const void* value);

} // namespace tarq_abi
