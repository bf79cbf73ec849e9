/*
 * Builds the proxy on the heap and returns it inside a reference. direct_keys has an effect only
 * on the Qt path.
 */
#include "desktop_plugin/input/create_input_proxy.h"

#include "desktop_plugin/flags.h"
#include "desktop_plugin/input/deprecated_input_proxy_lx.h"
#include "desktop_plugin/input/input_proxy_qt.h"

namespace vask_impl {

tarq_abi::ref<vask::input_event_ifc> create_input_proxy(tarq::refc_obj<vask::input_proxy> target,
                                                        const std::string& direct_keys) {
    if (desktop::flags::qt_interpreter.enabled()) {
        auto* proxy = new input_proxy_qt(std::move(target));
        // Held before the parsing, so that an exception from parse_direct_keys does not leave the
        // new proxy without an owner.
        tarq_abi::ref<vask::input_event_ifc> held(proxy);
        proxy->parse_direct_keys(direct_keys);
        return held;
    }
    return tarq_abi::ref<vask::input_event_ifc>(new deprecated_input_proxy_lx(std::move(target)));
}

} // namespace vask_impl
