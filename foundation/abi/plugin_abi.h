// Interfaces of the plug-in boundary. Every object starts with the ABI root
// (slot 0 add_ref, slot 1 release); the virtual functions below follow in slot
// order and take the object as their first argument. Slots this system never
// calls keep their places as reserved entries.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/abi/abi.h"
#include "foundation/base/refcount.h"

namespace plugin_abi {

using tarq_abi::abi_element_ops;
using tarq_abi::abi_element_writer_ops;
using tarq_abi::abi_int_reader_ops;
using tarq_abi::abi_int_writer_ops;
using tarq_abi::abi_reply;
using tarq_abi::abi_reply_ops;
using tarq_abi::abi_string_ops;
using tarq_abi::abi_string_out_ops;

class state_callback_ifc;
class state_notify_ifc;
class callback_ifc;

// The descriptor function: stores the length and returns the constant bytes.
using descriptor_fn = const uint8_t* (*)(uint32_t* length);
class session_plugin_ifc;
class host_session_ifc;
using session_factory_fn = session_plugin_ifc* (*)(host_session_ifc* host_session);
using append_fn = void (*)(netbuf_handle buffer, const char* p, std::size_t n);

class host_state_node : public tarq_abi::refc_obj_class {
  public:
    virtual void reserved_2() {}
    virtual host_state_node* child(const abi_string_ops* path_ops, const void* path) = 0; // 3
    virtual void reserved_4() {}
    // 5: the empty key is the node's own value.
    virtual void set(const abi_string_ops* key_ops, const void* key,
                     const abi_element_ops* value_ops, const void* value, uint8_t flag) = 0;
    // 6: true when the key exists.
    virtual bool get(const abi_string_ops* key_ops, const void* key,
                     const abi_element_writer_ops* writer, void* target) = 0;
    virtual void reserved_7() {}
    // 8: removes a key or a child node by name; 0 on success.
    virtual int32_t remove(const abi_string_ops* key_ops, const void* key) = 0;
    // 9: watches a key or a prefix ("options."); both options 1 register, both 0
    // unregister. The host calls notify on its own thread after a change.
    virtual int32_t watch(const abi_string_ops* key_ops, const void* key,
                          state_notify_ifc* notification, int32_t option1, int32_t option2) = 0;
    virtual void reserved_10() {}
    virtual void reserved_11() {}
    // 12: 0 means success.
    virtual int32_t register_state_callback(const abi_string_ops* name_ops, const void* name,
                                            state_callback_ifc* callback, int32_t enable,
                                            int32_t zero) = 0;
    virtual void sync() = 0; // 13
    // 14: both integer tables name the same cell, which starts at -1.
    virtual void get_text(const abi_string_ops* key_ops, const void* key,
                          const abi_string_out_ops* out_ops, void* out,
                          const abi_int_reader_ops* reader, void* reader_cell,
                          const abi_int_writer_ops* writer, void* writer_cell) = 0;
    virtual void reserved_15() {}
    // 16: true when the key exists; level is -1 when the read fails.
    virtual bool get_with_level(const abi_string_ops* key_ops, const void* key,
                                const abi_element_writer_ops* writer, void* target,
                                int32_t* level) = 0;
    // 17: a write with an integer option.
    virtual void set_with_option(const abi_string_ops* key_ops, const void* key,
                                 const abi_element_ops* value_ops, const void* value,
                                 int32_t option) = 0;
    virtual void reserved_18() {}
    // 19: the host completes the reply later.
    virtual void request(const abi_string_ops* name_ops, const void* name,
                         const abi_element_ops* value_ops, const void* value,
                         const abi_reply_ops* reply_ops, void* reply_context, uint8_t flag) = 0;
    // 20: 0 means success.
    virtual int64_t broadcast(const abi_string_ops* name_ops, const void* name,
                              const abi_string_ops* text_ops, const void* text) = 0;

  protected:
    ~host_state_node() = default;
};

// The object handed to load_plugin_v4. It has no ABI root: slot 0 is version.
class host_ifc {
  public:
    virtual int32_t version() = 0;           // 0
    virtual const void* runtime_table() = 0; // 1: the tarq::rpt_api
    virtual void reserved_2() {}
    // 3: the host appends the translation to out through append.
    virtual void translate(const abi_string_ops* ctx_ops, const void* ctx,
                           const abi_string_ops* text_ops, const void* text, int32_t zero,
                           append_fn append, netbuf_handle out) = 0;
    virtual void reserved_4() {}
    virtual host_state_node* root_state_node() = 0; // 5: a new reference
    virtual void reserved_6() {}
    virtual void reserved_7() {}
    virtual void register_session_type(const char* name, session_factory_fn factory,
                                       descriptor_fn descriptor) = 0; // 8
    virtual void register_callback(const abi_string_ops* name_ops, const void* name,
                                   callback_ifc* callback,
                                   int32_t enable) = 0; // 9
    // 10: calls every holder of the name with the payload.
    virtual void invoke_callback(const abi_string_ops* name_ops, const void* name,
                                 netbuf_handle payload) = 0;
    virtual void register_counter(const char* name, const uint32_t* counter) = 0; // 11
    virtual void reserved_12() {}
    virtual void* flag_api() = 0; // 13
    virtual void reserved_14() {}
    virtual void* query_interface(const char* name) = 0; // 15: from version 9

  protected:
    ~host_ifc() = default;
};

// A named callback of the host (host slot 9, host session slot 4).
class callback_ifc : public tarq_abi::refc_obj_class {
  public:
    // The payload is lent for the call; the result is 0.
    virtual int32_t call(const abi_string_ops* name_ops, const void* name,
                         netbuf_handle payload) = 0;

  protected:
    ~callback_ifc() = default;
};

class state_notify_ifc : public tarq_abi::refc_obj_class {
  public:
    virtual void notify() = 0;

  protected:
    ~state_notify_ifc() = default;
};

class state_callback_ifc : public tarq_abi::refc_obj_class {
  public:
    // Returns 0; the reply is answered now or later.
    virtual int32_t call(const abi_string_ops* name_ops, const void* name,
                         const abi_element_ops* value_ops, const void* value, abi_reply reply) = 0;

  protected:
    ~state_callback_ifc() = default;
};

// An ordered list of (key, value) texts crossing the boundary (audit records).
#pragma pack(push, 1)
struct abi_pair_list_ops {
    int32_t zero;
    int32_t minus_one;
    std::size_t (*count)(const void* list);
    void (*pair)(const void* list, std::size_t index, tarq_abi::string_pair* key,
                 tarq_abi::string_pair* value);
};
#pragma pack(pop)
static_assert(offsetof(abi_pair_list_ops, count) == 8 && offsetof(abi_pair_list_ops, pair) == 16);

// An audit sink: the host's, and the plug-in's own audit object offered as one.
class audit_ifc : public tarq_abi::refc_obj_class {
  public:
    // 2: the reply text goes to reply.
    virtual void record(int32_t level, const abi_string_ops* category_ops, const void* category,
                        const abi_string_ops* text_ops, const void* text,
                        const abi_pair_list_ops* pairs_ops, const void* pairs,
                        const abi_string_out_ops* reply_ops, void* reply) = 0;
    virtual void detach() = 0;   // 3
    virtual int32_t level() = 0; // 4

  protected:
    ~audit_ifc() = default;
};

} // namespace plugin_abi
