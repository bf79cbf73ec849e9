// input_proxy_impl: the common part of the viewer's input proxies, the host's
// view-input interface in front of one decoder. It forwards pointer, focus and
// visibility, turns the toolkit's mouse events into RFB pointer events, runs
// the key commands (Ctrl+Alt+Del and the like) and the key recorder, and keeps
// the shortcut settings. Key events are the subclasses' business.
//
// The host calls it on its user-interface thread; detach comes from the
// thread that stops the decoder. The lock guards the recorder, the pressed
// set, the detached flag and the target.
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "codec/client/input_proxy.h"
#include "desktop_plugin/input/direct_keys.h"
#include "foundation/base/mutex.h"

namespace vask_impl {

class input_proxy_impl : public vask::input_event_ifc, public tarq::refc_obj_class {
  public:
    // Mouse control codes of mouse_qt, and the key commands of command.
    enum : uint32_t {
        mouse_release_reports_held = 1200,
        mouse_extra_none = 1201,
        mouse_extra_0x20 = 1202,
        mouse_send_0x40 = 1203,
        mouse_extra_0xa0 = 1204,
        command_ctrl_alt_del = 1300,
        command_win_lock = 1301,
        command_win_r = 1302,
        command_record_start = 1305,
        command_record_stop = 1306,
        command_unpress = 1307,
    };

    struct shortcut_entry {
        uint32_t id = 0;
        uint64_t key_code = 0;
        bool enabled = false;
    };
    static constexpr std::size_t shortcut_count = 14;
    static constexpr uint32_t interface_version = 8;

    explicit input_proxy_impl(tarq::refc_obj<vask::input_proxy> target);

    // tarq_abi::input_event_ifc
    void add_ref() override { tarq::refc_obj_class::add_ref(); }
    void release() override { drop_ref(); }
    uint32_t version() override { return interface_version; }
    void pointer(const vask::Point* position, uint32_t buttons) override;
    void key(uint32_t key, uint32_t flags) override;
    void visible(bool on) override;
    void focus(bool on) override;
    void detach() override;

    // vask::input_event_ifc
    void key_event(uint32_t type, uint32_t key, uint32_t modifiers, uint32_t character) override;
    void mouse_qt(uint32_t type, const vask::Point* position, int32_t value) override;
    void command(uint32_t code) override;
    bool supports(uint32_t feature) override;
    void set_shortcuts(bool monitor_shortcuts, bool shortcuts, const std::string& text_1,
                       const std::string& text_2, const std::string& text_3) override;
    ~input_proxy_impl() override;

    virtual void release_all_keys() = 0;

    // Every key the proxies make themselves goes through here (and is recorded).
    void key_raw_(uint32_t kind, uint32_t down, uint32_t key);
    // Whether the decoder takes Unicode keys now; false once detached.
    bool unicode_keys();
    bool is_direct_key_rfb(uint32_t keysym);

    shortcut_entry shortcut(std::size_t i) const { return shortcuts_.at(i); }
    // The JSON array of the last recording that command 1306 ended.
    std::string last_recording();

  protected:
    // Under the lock, a true argument of a detached proxy counts as false.
    bool adjust_for_detach(bool on);
    tarq::rec_mutex& lock() { return lock_; }

    direct_keys direct_keys_;

  private:
    template <class F> void forward(F&& call);
    void send_pointer(const vask::Point& position, uint32_t buttons);
    // One key to the decoder, noting the keysyms held for the direct-key test.
    void send_key(uint32_t kind, uint32_t down, uint32_t key);
    void report_recording(std::vector<uint32_t> recording);

    std::vector<uint32_t> recording_;
    std::set<uint32_t> pressed_;
    std::array<shortcut_entry, shortcut_count> shortcuts_;
    tarq::rec_mutex lock_;
    tarq::refc_obj<vask::input_proxy> target_;
    bool detached_ = false;
    std::string last_recording_;
    // mouse_qt's own state, touched only on the host's thread
    uint32_t buttons_ = 0;
    bool release_reports_held_ = false;
    uint32_t extra_mask_ = 0;
    vask::Point last_position_;
};

} // namespace vask_impl
