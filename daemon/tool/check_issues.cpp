/*
 * Probes the machine and turns a failed probe into a line of text for the caller. run_test wraps
 * the three probes that decide the verdict; check_display_managers adds its finding once the
 * verdict has been taken. The issues vector is only appended to, so entries the caller already had
 * stay in front.
 */
#include "daemon/tool/check_issues.h"

#include "daemon/logind/sdbus_helper.h"
#include "foundation/base/exception.h"
#include "foundation/fs/file_system.h"
#include "foundation/fs/stdio_file.h"
#include "foundation/log/log.h"
#include "foundation/text/strings.h"

namespace daemon_tool {

namespace {

const tarq::log_ctx agent_log("agent");
constexpr std::string_view wayland_off = "WaylandEnable=false";

// A test that fails by throwing still adds its issue.
template <class Test>
void run_test(std::vector<std::string>& issues, const char* issue, Test test) {
    try {
        if (test()) return;
    } catch (const tarq::exception& e) {
        TARQ_LOG(agent_log, "error: %1%", e.message());
    }
    // Reached after a false result as well as after a caught exception; an exception of another
    // type passes through to the caller.
    issues.emplace_back(issue);
}

bool readable(const std::string& path, std::string& text) {
    try {
        tarq::read_file(text, path);
        return true;
    } catch (const tarq::exception&) {
        return false;
    }
}

// Only a display manager told to leave Wayland off gives the X11 sessions
// that the agents can serve.
void check_display_managers(std::vector<std::string>& issues,
                            const std::vector<std::string>& files) {
    bool any_good = false;
    for (const std::string& path : files) {
        std::string text;
        if (!readable(path, text)) continue;
        bool good = false;
        for (const std::string& line : tarq::split_lines(text))
            good = good || line == wayland_off;
        // One readable file without the exact line ends the loop, so a later file cannot make up
        // for it; an unreadable file is skipped.
        if (!good) {
            issues.emplace_back("wayland is not supported");
            return;
        }
        any_good = true;
    }
    if (!any_good) issues.emplace_back("unknown display server");
}

} // namespace

bool check_issues(std::vector<std::string>& issues) {
    return check_issues(issues, environment_files{});
}

bool check_issues(std::vector<std::string>& issues, const environment_files& files) {
    // The verdict counts new entries only: with 2 on entry and busctl missing, the size becomes 3
    // and the result is false.
    const std::size_t before = issues.size();
    run_test(issues, "missing /usr/bin/busctl", [&] { return tarq::file_exists(files.busctl); });
    run_test(issues, "missing /run/systemd/seats/seat0", [&] {
        std::string text;
        // An empty seat file counts as missing.
        return readable(files.seat0, text) && !text.empty();
    });
    run_test(issues, "unable to load libsystemd", [] {
        // A fresh object: the process-wide one keeps its own state.
        tarq::make_refc<daemon_impl::sdbus_helper>()->load();
        return true;
    });
    const bool usable = issues.size() == before;
    check_display_managers(issues, files.display_managers);
    return usable;
}

} // namespace daemon_tool
