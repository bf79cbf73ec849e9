// The stand-in host's demo session: one side shares its X desktop, the other
// views it, writes each presented frame as a PNG, prints a progress line
// every second and sends the input commands it reads from a control file.
#pragma once

#include <string>

namespace host {

class host_session;

struct demo_options {
    bool share = false;
    bool view = false;
    std::string quality = "ZRLE_24"; // the viewer's preset
    int seconds = 10;
    std::string frames_dir; // empty: no PNG files
    // A FIFO of lines "pointer X Y BUTTONS", "key KEYSYM" (hex or decimal),
    // "focus 1|0" and "quit".
    std::string control;
    std::string log_file; // the host's log lines at the end; empty: none
};

// Parses the demo options from argv[first] on; false with a message for an unknown one.
bool parse_demo_options(int argc, char** argv, int first, demo_options& out, std::string& error);

// The session's settings for its role, before the socket opens.
void prepare_demo_session(host_session& session, const demo_options& options);

// Runs the connected session until the time is over or "quit" arrives.
void run_demo_session(host_session& session, const demo_options& options);

// Closes the session and waits for its runners to end.
void end_demo_session(host_session& session);

} // namespace host
