// Internal to the JPEG coders: libjpeg's error manager turned into
// tarq::exception, and the one-time version line.
#pragma once

#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

namespace vask {

// The library's standard error manager with the text its fatal errors throw.
struct jpeg_errors : jpeg_error_mgr {
    const char* text = nullptr;
};

// Fatal errors throw tarq::exception(text); warnings stay silent. `text`
// must outlive the manager.
void install_jpeg_errors(jpeg_errors& err, const char* text);

// Logs "using jpeg version: %1%" (context "vask") once per process.
void log_jpeg_version_once();

} // namespace vask
