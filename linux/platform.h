// The Linux platform's drivers for the codec.
#pragma once

namespace vask_linux {

// Registers the Linux desktop, clipboard and whiteboard driver factories.
void install_drivers();

} // namespace vask_linux
