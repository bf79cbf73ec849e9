// create_input_proxy: the input proxy of one decoder, the Qt translator or the
// older X11 keyboard reader as the flag decides at creation; registered with
// the codec as its input proxy factory.
#pragma once

#include <string>

#include "codec/client/input_proxy.h"

namespace vask_impl {

tarq_abi::ref<vask::input_event_ifc> create_input_proxy(tarq::refc_obj<vask::input_proxy> target,
                                                        const std::string& direct_keys);

} // namespace vask_impl
