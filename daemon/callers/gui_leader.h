// The account a command runs as, and the graphical process of a session whose
// environment a command started there takes on.
#pragma once

#include <pwd.h>

#include <memory>
#include <string>

namespace daemon_impl {

class run_user {
  public:
    // Fails with "cannot alloc", "user not found" or "getpwnam_r error".
    explicit run_user(const std::string& user_name);
    run_user(const run_user&) = delete;
    run_user& operator=(const run_user&) = delete;

    const passwd& record() const { return record_; }
    std::string home() const { return record_.pw_dir ? record_.pw_dir : ""; }

  private:
    passwd record_{};
    passwd* found_ = nullptr;
    std::unique_ptr<char[]> buffer_;
};

// Depth first below parent_pid, oldest child first: the first process whose
// environment holds a whole graphical session (DISPLAY, XAUTHORITY,
// XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS, XDG_SESSION_ID, XDG_VTNR) of this
// session and this user's home folder. Empty when there is none.
std::string find_gui_leader(const std::string& session, const run_user& user,
                            const std::string& parent_pid);

} // namespace daemon_impl
