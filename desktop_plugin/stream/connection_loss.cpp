// The stream runner follows the host's connection status: the encoder learns
// when the peer is gone, and on request the local session is locked so that
// an unattended shared desktop does not stay open.
#include <cstdlib>

#include "desktop_plugin/flags.h"
#include "desktop_plugin/session/host_state.h"
#include "desktop_plugin/stream/stream_callbacks.h"
#include "desktop_plugin/stream/stream_runner.h"
#include "foundation/base/exception.h"
#include "foundation/log/log.h"
#include "foundation/process/process.h"
#include "foundation/task/scheduler_pool.h"
#include "foundation/task/task.h"

namespace desktop {

namespace {

constexpr tarq::log_ctx streaming_log("streaming");
constexpr tarq::log_ctx lock_log("lock computer");

using desktop::flags::query_xdg_session;

const std::string status_key = "connection.status";
constexpr int lock_timeout_s = 60;

// The string is built on first use and returned by reference, which is how set_lock_tool replaces
// the program for later locks.
std::string& lock_tool() {
    static std::string program = "/bin/loginctl";
    return program;
}

} // namespace

void stream_runner::have_connection_callback::register_watch(bool on) {
    const int32_t option = on ? 1 : 0;
    node_->watch(tarq_abi::string_ops(), &status_key, this, option, option);
}

// Rereads the status from the node; if it can't be read, nothing changes. Any text other than
// "down" counts as connected, including states in between.
void stream_runner::have_connection_callback::notify() {
    std::string status;
    if (!host_state::get_string(node_.get(), status_key, status)) return;
    TARQ_LOG(streaming_log, "connection status changed: %1%", status);
    const bool now_connected = status != "down";
    bool previous;
    {
        // Reading the old value and storing the new one form one step under the runner's mutex, so
        // of two overlapping "down" notifications only one sees the change and posts a lock.
        tarq::lock_guard g(runner_->mutex_);
        previous = connected;
        connected = now_connected;
    }
    // Only the step from connected to down locks the session: "up", "down", "down" posts one task.
    // The setting is read at that moment, so a change to it counts from the next loss on.
    if (previous != now_connected && !now_connected &&
        host_state::get_as_string(node_.get(), "desktop.lock_no_net") == "true") {
        // Nobody waits for the lock; its failures are its own log lines.
        tarq::post_task(lock_log, tarq::scheduler_pool(), [program = lock_tool()] {
            return lock_on_lost_network(query_xdg_session.enabled(), program);
        });
    }
    runner_->connection_changed(now_connected);
}

void stream_runner::connection_changed(bool connected) {
    tarq::lock_guard g(mutex_);
    // The comparison must precede the assignment below, or the two values would always match and
    // dirty_ would never be raised here. A repeated status leaves dirty_ as it was.
    if (settings_.connected != connected) dirty_ = true;
    settings_.connected = connected;
    encoder_options(g);
}

void stream_runner::set_lock_tool(const std::string& program) {
    lock_tool() = program;
}

// True means the tool exited with 0. Another exit code or an exception is logged and gives false,
// so nothing is thrown into the pool's task.
bool stream_runner::lock_on_lost_network(bool query_xdg, const std::string& program) {
    TARQ_LOG(lock_log, "locking...");
    std::vector<std::string> args{"lock-session"};
    // An unset or empty variable adds no argument and leaves the choice of session to the tool.
    // With the id "3" the arguments are "lock-session" and "3".
    if (query_xdg)
        if (const char* id = std::getenv("XDG_SESSION_ID"); id && *id) args.emplace_back(id);
    try {
        const int code = tarq::system(program, args, lock_timeout_s);
        if (code == 0) return true;
        TARQ_LOG(lock_log, "invalid return code: %1%", code);
    } catch (const tarq::exception& e) {
        TARQ_LOG(lock_log, "error: %1%", e.what());
    } catch (...) {
        TARQ_LOG(lock_log, "error: could not lock computer");
    }
    return false;
}

} // namespace desktop
