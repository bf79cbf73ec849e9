// The messages between the root service and a session agent, each one packet
// (values pushed in order, popped back from the end, the word first). Only
// the bytes live here; proxy_service and proxy_agent give them meaning.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class netbuf;

namespace daemon_impl {

// Both sides and the "--proxy-version" answer carry it; a different one means
// the daemon program changed on disk.
inline constexpr int32_t proxy_version = 305441708; // 0x1234ABAC

namespace proxy_word {
inline constexpr const char* hello = "hello";
inline constexpr const char* console = "console";
inline constexpr const char* cb = "cb";
inline constexpr const char* exit = "exit";
inline constexpr const char* run = "run";
inline constexpr const char* terminate = "terminate";
inline constexpr const char* stop_agent = "stop_agent";
} // namespace proxy_word

namespace proxy_status {
inline constexpr const char* starting = "starting";
inline constexpr const char* session = "session";
inline constexpr const char* started = "started";
inline constexpr const char* cout = "cout";
inline constexpr const char* error = "error";
inline constexpr const char* stopped = "stopped";
} // namespace proxy_status

// Agent to service.
netbuf hello_message(const std::string& session_id);
netbuf console_message(bool enabled);
netbuf exit_message();
// status holds the status's values, then its word; the command id and "cb"
// are pushed here.
netbuf cb_message(netbuf status, const std::string& command_id);

// Service to agent.
struct run_request {
    std::string binary;
    std::vector<std::string> args;
    std::map<std::string, std::string> options;
};
netbuf run_message(const std::string& command_id, const run_request& request);
netbuf terminate_message(const std::string& command_id);
netbuf stop_agent_message();
// What follows the command id and "run" in a run message.
run_request pop_run_request(netbuf& packet);

// Seconds at first use, "_", a process-wide counter from 1: 1700000000_1.
std::string make_command_id();

} // namespace daemon_impl
