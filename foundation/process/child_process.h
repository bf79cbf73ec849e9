// tarq::child_process: a started program with pipes to its standard input and
// output; the caller reads its output, polls for its end or kills it. The
// child starts with default signal dispositions and nothing blocked.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/task/executor.h"

namespace tarq {

class rec_mutex;

class child_process {
  public:
    // Receives a child's output on an executor, one block at a time.
    class reader {
      public:
        virtual ~reader();
        virtual void data(const char* bytes, std::size_t count) = 0;
        virtual void started(int32_t pid) = 0;
    };

    struct options {
        // Run as "./<name>" from the program's own folder.
        bool run_from_own_dir = false;
        // Run by absolute path from this folder.
        const std::string* working_dir = nullptr;
        // Kept open in the child besides 0 to 2, close-on-exec or not.
        const std::set<int>* keep_fds = nullptr;
        // Sent to the child when this thread ends (prctl PR_SET_PDEATHSIG).
        int death_signal = 0;
        executor_pair stdout_executor;
        std::unique_ptr<reader> stdout_reader;
        executor_pair stderr_executor;
        // Given: standard error gets a pipe of its own.
        std::unique_ptr<reader> stderr_reader;
        // Guard pid and exit status for one reading and one waiting thread.
        bool with_lock = false;
    };

    using read_callback = void (*)(void* context, const char* bytes, std::size_t count);

    child_process();
    child_process(const std::string& program, const std::vector<std::string>& args);
    // Closes the pipes and kills a child that still runs.
    ~child_process();
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    // Starts the program; the readers it hands to their executors leave `opts`.
    void init_(const std::string& program, const std::vector<std::string>& args, options& opts);

    int32_t pid() const; // -1 once reaped
    void close_stdin();
    void close_stdout();
    int stdin_fd() const { return stdin_fd_; }
    // True once the child has ended and was reaped; never waits.
    bool done();
    // Polls done() every 100 ms for up to timeout_s seconds.
    bool wait_exit(int timeout_s, int64_t* status = nullptr);
    // SIGKILL and reap, recording `status` as the exit status.
    void kill(int64_t status);
    // One read of up to 8 KiB of output, waiting at most timeout_s seconds when
    // positive (a child that stays silent is killed); false at the end.
    bool read(read_callback callback, void* context, int timeout_s);
    // A read_callback appending to the std::string given as context.
    static void append_to_string(void* context, const char* bytes, std::size_t count);

  private:
    std::unique_ptr<rec_mutex> lock_;
    int32_t pid_ = -1;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    std::array<char, 8192> buffer_{};
    int64_t exit_status_ = -1;
};

// Starts program with default options and reads its whole output, each read
// waiting at most read_timeout_s seconds.
std::string run_capture(const std::string& program, const std::vector<std::string>& args,
                        int read_timeout_s);

} // namespace tarq
