// The stand-in host's flag module: every flag a plug-in declares gets its
// declared default unless the host overrides it. Offered as the host's
// default flag API and as the module of its "tarq_flag_api" interface.
//
//     static host::flag_module flags;   // outlives the plug-in's items
//     flags.set_override("2020-10-21 PELMORA-5567 add file transfer active_net", false);
//     flags.offer_to(h);
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/flag/item_api.h"

namespace host {

class stand_in_host;

class flag_module final : public flag::init_item_api, public flag::flag_api_ifc {
  public:
    flag_module();
    ~flag_module();

    // Before or after the plug-in declared the flag.
    void set_override(const std::string& name, bool on);
    void offer_to(stand_in_host& host);
    // The names the plug-in declared.
    std::vector<std::string> declared() const;

    // init_item_api
    flag::item_api* get(const char* name) override;
    flag::item_api* add(bool, const char*, const char* name, bool dflt) override;
    flag::item_api* declare(const char* name, bool dflt) override;
    flag::item_api* declare_referenced(bool, const char* name, bool dflt) override;
    void for_each(void*, flag::item_callback) override {}
    void store(const char*, flag::item_api*) override {}
    flag::item_api* add_removed(const char* name) override { return declare(name, true); }
    void for_each_removed(void*, flag::item_callback) override {}
    void for_each_note(void*, flag::note_callback) override {}

    // flag_api_ifc: every module name answers this module.
    void unused_slot_0() override {}
    flag::init_item_api* module(const char*) override { return this; }

  private:
    class item;
    item& find_or_add(const std::string& name, bool dflt);

    mutable std::mutex lock_;
    std::map<std::string, std::unique_ptr<item>> items_;
};

} // namespace host
