// The flag module interfaces shared with the host: a module (init_item_api)
// hands out one item (item_api) per flag. Both are virtual tables of fixed slot
// order; the host's flag module and the local registry implement the same
// slots, so declared items work against either. Neither interface has a
// destructor slot: nothing on either side deletes the other's objects.
#pragma once

#include <cstdint>
#include <string>

namespace flag {

class item_api {
  public:
    virtual int32_t version() = 0;                // 2
    virtual bool value() = 0;                     // the flag's current value
    virtual bool is_unset() = 0;                  // no value stored
    virtual void set(bool unset, bool value) = 0; // store a value, or clear it
    virtual const char* tag() = 0;                // null when none
    virtual uint32_t use_count() = 0;
    virtual bool referenced() = 0;
    virtual bool default_value() = 0;

  protected:
    ~item_api() = default;
};

using item_callback = void (*)(void* context, const char* name, item_api* item);
using note_callback = void (*)(void* context, const char* note, const char* name, item_api* item);
using source_callback = void (*)(void* context, const char* name, const char* module_path,
                                 const char* language);
using module_callback = void (*)(void* context, const char* name, const char* module_name);

class init_item_api {
  public:
    virtual item_api* get(const char* name) = 0;
    // One row of the compiled-in table.
    virtual item_api* add(bool is_static, const char* tag, const char* name, bool dflt) = 0;
    // Declare-and-use: what binding a declared item calls.
    virtual item_api* declare(const char* name, bool dflt) = 0;
    virtual item_api* declare_referenced(bool is_static, const char* name, bool dflt) = 0;
    virtual void for_each(void* context, item_callback callback) = 0;
    virtual void store(const char* name, item_api* item) = 0;
    // One name-only row of the table: a removed flag, always on.
    virtual item_api* add_removed(const char* name) = 0;
    virtual void for_each_removed(void* context, item_callback callback) = 0;
    virtual void for_each_note(void* context, note_callback callback) = 0;

  protected:
    ~init_item_api() = default;
};

class init_item_api_v1 : public init_item_api {
  public:
    virtual int32_t version() = 0; // 1
    virtual init_item_api* create_api_module(const char* module_name) = 0;
    // Queues a source entry for the next add().
    virtual void add_source(const char* module_path, const char* language) = 0;
    virtual void for_each_source(void* context, source_callback callback) = 0;
    virtual void for_each_module(void* context, module_callback callback) = 0;

  protected:
    ~init_item_api_v1() = default;
};

// Where a registry keeps stored values: 1 stored on, -1 stored off, 0 nothing.
class item_storage_api {
  public:
    virtual void write(const std::string& key, item_api* item) = 0;
    virtual int32_t read(const std::string& key) = 0;
    virtual ~item_storage_api() = default;
};

// The host's "tarq_flag_api" interface; only its second slot is called.
class flag_api_ifc {
  public:
    virtual void unused_slot_0() = 0;
    virtual init_item_api* module(const char* module_name) = 0;

  protected:
    ~flag_api_ifc() = default;
};

} // namespace flag
