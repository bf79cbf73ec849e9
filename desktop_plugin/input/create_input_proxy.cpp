#include "desktop_plugin/input/create_input_proxy.h"

#include "desktop_plugin/input/deprecated_input_proxy_lx.h"
#include "desktop_plugin/input/input_proxy_qt.h"
#include "flags/static_item.h"

namespace vask_impl {

namespace {

const flag::static_item qt_interpreter("2021-01-03 PELMORA-5624 linux use qt im interpreter",
                                       false);

} // namespace

tarq_abi::ref<vask::input_event_ifc> create_input_proxy(tarq::refc_obj<vask::input_proxy> target,
                                                        const std::string& direct_keys) {
    if (qt_interpreter.enabled()) {
        auto* proxy = new input_proxy_qt(std::move(target));
        tarq_abi::ref<vask::input_event_ifc> held(proxy);
        proxy->parse_direct_keys(direct_keys);
        return held;
    }
    return tarq_abi::ref<vask::input_event_ifc>(new deprecated_input_proxy_lx(std::move(target)));
}

} // namespace vask_impl
