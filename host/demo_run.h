// The stand-in host's demo session: one side shares its X desktop, the other
// views it, writes presented frames as PNG files, prints a progress line
// every second and runs the commands it reads from a control file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace host {

class host_session;

struct demo_options {
    bool share = false;
    bool view = false;
    std::string quality = "ZRLE_24"; // the viewer's preset
    int seconds = 10;
    std::string frames_dir; // empty: no PNG files
    // A FIFO of command lines, one per line (README.md lists them): input for
    // the view ("pointer", "key", "keydown", "keyup", "focus"), the host's
    // actions ("monitor", "black_screen", "whiteboard", "whiteboard_timeout",
    // "stop", "action NAME [JSON]") and "quit".
    std::string control;
    std::string log_file; // the host's log lines at the end; empty: none
};

struct demo_result {
    uint64_t presented = 0;                        // frames the view presented
    uint64_t written = 0, dropped = 0, failed = 0; // of them, as PNG files
};

// Parses the demo options from argv[first] on; false with a message for an
// unknown, incomplete or malformed one.
bool parse_demo_options(int argc, char** argv, int first, demo_options& out, std::string& error);

// The session's settings for its role, before the socket opens.
void prepare_demo_session(host_session& session, const demo_options& options);

// Runs the connected session until the time is over or "quit" arrives.
demo_result run_demo_session(host_session& session, const demo_options& options);

// Closes the session and waits for its runners to end.
void end_demo_session(host_session& session);

// The host's log file of a demo run, written as lines leave the host's tail
// and at the end; a line that every connection produces by design is marked
// as expected, so that it does not read as a fault. Thread-safe.
class demo_log_file {
  public:
    explicit demo_log_file(const std::string& path); // says on stderr why it cannot
    ~demo_log_file();
    demo_log_file(const demo_log_file&) = delete;
    demo_log_file& operator=(const demo_log_file&) = delete;

    void write(const std::string& line);

  private:
    std::mutex lock_;
    std::FILE* file_ = nullptr; // under lock_
};

} // namespace host
