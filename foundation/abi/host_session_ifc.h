// plugin_abi::host_session_ifc: the host's object of one session, handed to
// the session factory. Slots 0 add_ref, 1 release (the root), then the ones
// below; the reserved ones keep their places. Checked by abi_slots_test.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/abi/abi.h"
#include "foundation/abi/abi_geometry.h"
#include "foundation/base/refcount.h"
#include "foundation/io/netbuf.h"

namespace tarq_abi {
class image_frame_ifc;
class input_event_ifc;
struct frame_size;
} // namespace tarq_abi

namespace plugin_abi {

class audit_ifc;
class callback_ifc;
class host_state_node;

// A map of text to text crossing the boundary (notices): for_each calls
// back once per entry in key order.
#pragma pack(push, 1)
using map_entry_fn = void (*)(void* context, tarq_abi::string_pair key,
                              tarq_abi::string_pair value);
struct abi_string_map_ops {
    int32_t zero;
    int32_t minus_one;
    std::size_t (*count)(const void* map);
    void (*for_each)(const void* map, map_entry_fn callback, void* context);
};
#pragma pack(pop)
static_assert(offsetof(abi_string_map_ops, count) == 8 &&
              offsetof(abi_string_map_ops, for_each) == 16 && sizeof(abi_string_map_ops) == 24);

class host_session_ifc : public tarq_abi::refc_obj_class {
  public:
    virtual int32_t number() = 0; // 2
    // 3: "desktop" is the plug-in's node of the session, "" the session's root node.
    virtual host_state_node* state_node(const tarq_abi::abi_string_ops* path_ops,
                                        const void* path) = 0;
    // 4: add (1) or remove (0) a session callback by name.
    virtual void session_callback(const tarq_abi::abi_string_ops* name_ops, const void* name,
                                  callback_ifc* callback, int32_t add) = 0;
    // 5: data for a named host callback ("rec.data"); the buffer is lent.
    virtual void hand_data(const tarq_abi::abi_string_ops* name_ops, const void* name,
                           netbuf_handle data) = 0;
    virtual void reserved_6() {}       // 6
    virtual void reserved_7() {}       // 7
    virtual int32_t side() = 0;        // 8: non-zero on one end of the connection
    virtual int32_t is_operator() = 0; // 9: non-zero on the operator's side
    virtual void reserved_10() {}      // 10
    // 11: a "fwd_cmd " buffer for the peer plug-in; the buffer is lent.
    virtual void forward(netbuf_handle data) = 0;
    // 12: a new reference to a named frame of the view, or null.
    virtual tarq_abi::image_frame_ifc* create_image_frame(const tarq_abi::abi_string_ops* name_ops,
                                                          const void* name,
                                                          const tarq_abi::frame_size* size,
                                                          tarq_abi::input_event_ifc* input) = 0;
    virtual void reserved_13() {} // 13
    // 14: a notice map with "text", "translate" and optionally "header".
    virtual void notice(const abi_string_map_ops* map_ops, const void* map) = 0;
    virtual void activity(uint32_t streams, bool flag, uint32_t views) = 0; // 15
    // 16: the session's directory.
    virtual void directory(const tarq_abi::abi_string_out_ops* out_ops, void* out) = 0;
    virtual void reserved_17() {}       // 17
    virtual void restart_stopped() = 0; // 18
    virtual void reserved_19() {}       // 19
    // 20: the connection identifier.
    virtual void connection_id(const tarq_abi::abi_string_out_ops* out_ops, void* out) = 0;
    // 21: the text that names the host session (shared by its connections).
    virtual void session_text(const tarq_abi::abi_string_out_ops* out_ops, void* out) = 0;
    // 22: the restart-and-resume agent to start for a key ("" asks whether one
    // already runs for this session); 0 on success, the element filled then.
    virtual int32_t restart_agent(const tarq_abi::abi_string_ops* key_ops, const void* key,
                                  const tarq_abi::abi_element_writer_ops* writer, void* target) = 0;
    // 23: the path of the daemon package to use; 0 on success.
    virtual int32_t daemon_package(const tarq_abi::abi_string_out_ops* out_ops, void* out) = 0;
    virtual void reserved_24() {} // 24
    // 25: a new reference to the host's audit sink, or null.
    virtual audit_ifc* audit() = 0;
    // 26: the audit level the peer announced.
    virtual void set_audit_level(int64_t level) = 0;

  protected:
    ~host_session_ifc() = default;
};

} // namespace plugin_abi
