// ft_common::v4_ifc: the one interface through which the file manager and the
// audit reach their connection and the host, and its implementation over an
// ft::transfer_session (the engine has its own, ft_impl::engine_host). Every
// operation may be called from any thread; host calls are made without the
// session mutex held.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/abi/plugin_abi.h"
#include "foundation/base/refcount.h"
#include "foundation/task/fut.h"

class netbuf;

namespace tarq {
class tr_callback;
}
namespace zarnjson {
class element;
}

namespace ft {
class transfer_session;
}

namespace ft_common {

class ft_common_ifc : public tarq::refc_obj_class {};

class v4_ifc : public ft_common_ifc {
  public:
    // An outgoing remote-file-manager transfer; its id, empty when refused.
    virtual std::string start_transfer(const std::vector<std::string>& paths,
                                       const std::string& destination, bool remote_dialogs,
                                       const std::string& event_group,
                                       const std::string& request_key) = 0;
    virtual bool win_session_inactive() = 0;
    // "list", "send" or "recv".
    virtual bool is_permitted(const std::string& kind) = 0;
    virtual tarq::fut<zarnjson::element> post_message(const zarnjson::element& message, bool remote,
                                                      bool async) = 0;
    virtual tarq::fut<std::string> get_topic_link(const std::string& topic) = 0;
    virtual std::string translate(const std::string& text) = 0;
    virtual std::string desktop_dir() = 0;
    virtual std::string destination_dir() = 0;
    virtual bool has_rpc() = 0;
    virtual bool has_rpc_v2() = 0;
    virtual bool skip_permission_check() = 0;
    virtual void set_remote_files_managed_by_me(bool on) = 0;
    virtual void set_files_managed_remotely(bool on) = 0;
    virtual bool files_managed_remotely(bool* present) = 0;
    virtual bool manager_opened() = 0;
    virtual void set_manager_opened() = 0;
    virtual void open_event_log() = 0;
    virtual void set_value(const std::string& key, const std::string& value) = 0;
    virtual std::string empty_text() = 0;
    virtual void set_audit_count(int64_t count) = 0;
    virtual bool is_client() = 0;
    // False when the packet was dropped: the socket is closed or its host refused it.
    virtual bool send(const netbuf& packet) = 0;
    // The host session's text; fails when the host session object is gone.
    virtual std::string host_session_text() = 0;
    virtual tarq::tr_callback& translator() = 0;
    virtual void reserved_27() {}
};

class v4_impl final : public v4_ifc {
  public:
    static tarq::refc_obj<v4_ifc> make(ft::transfer_session* session);

    std::string start_transfer(const std::vector<std::string>& paths,
                               const std::string& destination, bool remote_dialogs,
                               const std::string& event_group,
                               const std::string& request_key) override;
    bool win_session_inactive() override;
    bool is_permitted(const std::string& kind) override;
    tarq::fut<zarnjson::element> post_message(const zarnjson::element& message, bool remote,
                                              bool async) override;
    tarq::fut<std::string> get_topic_link(const std::string& topic) override;
    std::string translate(const std::string& text) override;
    std::string desktop_dir() override;
    std::string destination_dir() override;
    bool has_rpc() override;
    bool has_rpc_v2() override;
    bool skip_permission_check() override;
    void set_remote_files_managed_by_me(bool on) override;
    void set_files_managed_remotely(bool on) override;
    bool files_managed_remotely(bool* present) override;
    bool manager_opened() override;
    void set_manager_opened() override;
    void open_event_log() override;
    void set_value(const std::string& key, const std::string& value) override;
    std::string empty_text() override { return ""; }
    void set_audit_count(int64_t count) override;
    bool is_client() override;
    bool send(const netbuf& packet) override;
    std::string host_session_text() override;
    tarq::tr_callback& translator() override;

  private:
    explicit v4_impl(ft::transfer_session* session);
    // The plug-in node's child for the empty path, synchronised.
    tarq_abi::ref<plugin_abi::host_state_node> node_child();
    bool read_bool(const std::string& key);

    tarq::refc_obj<ft::transfer_session> session_;
};

// The node's child for a path (the engine's per-transfer nodes).
tarq_abi::ref<plugin_abi::host_state_node> open_state(plugin_abi::host_state_node* node,
                                                      const std::string& path);

} // namespace ft_common
