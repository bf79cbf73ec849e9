// The crash handler: on a fatal signal, appends a short report (program,
// system, signal, backtrace with module offsets) to "crasherror-<id>.txt" in
// the temporary folder and ends the process. Everything the handler needs is
// prepared beforehand; the handler itself allocates nothing.
#pragma once

#include <csignal>
#include <cstddef>

namespace tarq {

// Runtime start-up, in every process: terminate handler, crash context, install
// function. With defer_system_lines the header's OS lines are built on the
// background executor rather than on the calling thread.
void crash_prepare(bool defer_system_lines = false);
// Installs the signal handlers once; false when no crash context exists.
bool crash_install();
// Makes the process dumpable with an unlimited core size.
void enable_core_dumps_fallback();

void crash_signal_handler(int sig, siginfo_t* info, void* context);
void crash_write_report(int sig, int code);
void crash_post_hook();
[[noreturn]] void crash_on_terminate();

// prefix, "YYYY-MM-DDTHH:MM:SSZ" of now (UTC) and suffix into buf; false when
// the time cannot be converted or does not fit. Async-signal-safe.
bool utc_stamp(char* buf, std::size_t size, const char* prefix, const char* suffix);

// Test seams.
const char* crash_file_path();
const char* crash_id();

} // namespace tarq
