// vask_linux::wake_pipe: wakes an event loop that waits in poll() on its X
// connection. Writes never block: a full pipe wakes the reader anyway, so
// the caller keeps what the wake is about in state of its own.
#pragma once

#include <string>

namespace vask_linux {

class wake_pipe {
  public:
    // Throws the error-from-errno failure of `owner` with the call "pipe".
    explicit wake_pipe(const char* owner);
    ~wake_pipe();
    wake_pipe(const wake_pipe&) = delete;
    wake_pipe& operator=(const wake_pipe&) = delete;

    void post(char byte);
    // Waits until the descriptor or the pipe is readable, or the time-out
    // (-1: none) ends; an interrupted wait is repeated. False on a failure of
    // poll, with errno set.
    bool wait(int fd, int timeout_ms, bool& fd_ready, bool& pipe_ready);
    // The bytes waiting in the pipe (empty when none).
    std::string take();

  private:
    int fds_[2] = {-1, -1};
};

} // namespace vask_linux
