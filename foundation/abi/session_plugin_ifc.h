// plugin_abi::session_plugin_ifc: a plug-in's object of one host session,
// made by the factory registered with the session type. Slots 0 add_ref,
// 1 release (the root); version 1 adds 2 to 6, version 2 adds 7; then destroy
// (8) and the destructor (9, 10). Checked by abi_slots_test.
#pragma once

#include <cstdint>

#include "foundation/base/refcount.h"

namespace plugin_abi {

class host_session_ifc;
class host_socket_ifc;
class socket_sink;

class session_plugin_ifc_v1 : public tarq_abi::refc_obj_class {
  public:
    virtual int32_t version() = 0;        // 2
    virtual void drop_host_session() = 0; // 3
    virtual int32_t local_version() = 0;  // 4: the protocol version this side announces
    virtual int32_t set_remote_version(int32_t version) = 0; // 5
    // A new reference to the sink of one connection; null when none can be made.
    virtual socket_sink* create_socket(host_socket_ifc* socket) = 0; // 6

  protected:
    ~session_plugin_ifc_v1() = default;
};

class session_plugin_ifc_v2 : public session_plugin_ifc_v1 {
  public:
    virtual void reserved_7() {} // 7

  protected:
    ~session_plugin_ifc_v2() = default;
};

class session_plugin_ifc : public session_plugin_ifc_v2 {
  public:
    virtual void destroy() = 0;              // 8
    virtual ~session_plugin_ifc() = default; // 9, 10
};

} // namespace plugin_abi
