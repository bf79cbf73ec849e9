/*
 * Starts a program with its standard streams on pipes, then reads its output, polls for its end or
 * kills it. init_ builds the pipes and the spawn plan, forks, and either keeps the output end for
 * read or hands it to a reader task on an executor. pid_ is the shared state: it is -1 before a
 * start and again after reaping, and done and kill both rely on that. The optional lock covers
 * pid_ and the exit status, not the pipe descriptors.
 */
#include "foundation/process/child_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "foundation/base/exception.h"
#include "foundation/base/mutex.h"
#include "foundation/fs/file_system.h"
#include "foundation/fs/path.h"
#include "foundation/fs/unique_fd.h"
#include "foundation/log/log.h"
#include "foundation/process/process.h"
#include "foundation/process/spawn_internal.h"

namespace tarq {

namespace {

constexpr std::size_t reader_block = 8192;
constexpr int64_t killed_status = -9;

// Holds the object's lock when it has one.
class optional_lock {
  public:
    // A null mutex makes the guard do nothing, which is the case for objects started without
    // with_lock.
    explicit optional_lock(rec_mutex* m) : m_(m) {
        if (m_) m_->lock();
    }
    ~optional_lock() {
        if (m_) try {
                m_->unlock();
            } catch (...) {
                tarq::log_dropped("child_process", "an unlock that fails leaves nothing to undo");
            }
    }
    optional_lock(const optional_lock&) = delete;
    optional_lock& operator=(const optional_lock&) = delete;

  private:
    rec_mutex* m_;
};

struct pipe_pair {
    unique_fd read_end, write_end;
};

pipe_pair make_pipe() {
    int fds[2];
    // Close-on-exec: programs started meanwhile by other threads must not
    // inherit our ends; the child's own ends lose the mark when moved.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw exception::error_from_errno("pipe", "init_");
    return {unique_fd(fds[0]), unique_fd(fds[1])};
}

// Owns the descriptor and the reader from posting until release, so the reading does not depend on
// the child_process object staying alive.
struct reader_task {
    int32_t pid;
    int fd;
    std::unique_ptr<child_process::reader> reader;

    static void run(void* arg) {
        auto* t = static_cast<reader_task*>(arg);
        try {
            // The reader learns the pid before any data; if this call throws, nothing is read.
            t->reader->started(t->pid);
            char block[reader_block];
            for (ssize_t got; (got = read_some(t->fd, block, sizeof block)) > 0;)
                t->reader->data(block, static_cast<std::size_t>(got));
        } catch (...) {
            tarq::log_dropped("child_process", "a failing reader ends only its own reading");
        }
    }
    static void release(void* arg) {
        auto* t = static_cast<reader_task*>(arg);
        ::close(t->fd);
        delete t;
    }
};

void post_reader(const executor_pair& executor, int32_t pid, unique_fd& fd,
                 std::unique_ptr<child_process::reader>& reader) {
    // Empties both of the caller's handles: from here the task alone closes the descriptor and
    // destroys the reader.
    auto* task = new reader_task{pid, fd.release(), std::move(reader)};
    post(executor, exec_fn{&reader_task::run, &reader_task::release, task});
}

} // namespace

child_process::reader::~reader() = default;

child_process::child_process() = default;

child_process::child_process(const std::string& program, const std::vector<std::string>& args) {
    options defaults;
    init_(program, args, defaults);
}

// Each step has its own try, so one failure does not skip the next. The kill also reaps, which
// keeps an ended child from staying a zombie, and returns at once if the child was already reaped.
child_process::~child_process() {
    try {
        close_stdin();
    } catch (...) {
        tarq::log_dropped("child_process",
                          "a destructor goes on to close the output and end the child");
    }
    try {
        close_stdout();
    } catch (...) {
        tarq::log_dropped("child_process", "a destructor goes on to end the child");
    }
    try {
        kill(killed_status);
    } catch (...) {
        tarq::log_dropped("child_process", "a child that cannot be ended is left to the system");
    }
}

void child_process::init_(const std::string& program, const std::vector<std::string>& args,
                          options& opts) {
    // A reader needs an executor to run on. The object can be started again only after the earlier
    // child was reaped and both pipe ends were closed.
    if ((opts.stdout_reader && !opts.stdout_executor) ||
        (opts.stderr_reader && !opts.stderr_executor) || pid_ != -1 || stdin_fd_ >= 0 ||
        stdout_fd_ >= 0)
        throw exception::error_in("init_");
    exit_status_ = -1;
    std::unique_ptr<rec_mutex> lock;
    if (opts.with_lock) lock = std::make_unique<rec_mutex>();

    // Until they are released into members or a task, the ends belong to unique_fd, so a throw on
    // the way closes them all.
    pipe_pair in = make_pipe();
    pipe_pair out = make_pipe();
    pipe_pair err;
    if (opts.stderr_reader) err = make_pipe();

    // Every path, name and the environment are worked out here: the child
    // between fork and exec only moves descriptors, changes folder and execs.
    spawn::plan plan;
    std::string argv0 = program;
    // working_dir wins when both options are set. The program path is made absolute first, because
    // a relative one would be looked up from the new folder.
    if (opts.working_dir) {
        argv0 = expand_filename(program);
        plan.working_dir = *opts.working_dir;
    } else if (opts.run_from_own_dir) {
        argv0 = "./" + get_file_name(program);
        plan.working_dir = get_directory(program);
    }
    spawn::prepare(plan, argv0, args);
    plan.std_sources[0] = in.read_end.get();
    plan.std_sources[1] = out.write_end.get();
    plan.std_sources[2] = err.write_end ? err.write_end.get() : -1;
    spawn::set_keep(plan, opts.keep_fds);
    plan.death_signal = opts.death_signal;

    const pid_t pid = spawn::start(plan);
    if (pid < 0) throw exception::error_from_errno("fork", "init_");

    // The child's ends go first: a reader sees the end of output only once no
    // copy of the write end is left here.
    in.read_end.reset();
    out.write_end.reset();
    err.write_end.reset();
    // Members change only once the fork has succeeded; after a failed start pid_ and the
    // descriptors still read -1.
    lock_ = std::move(lock);
    pid_ = pid;
    stdin_fd_ = in.write_end.release();
    stdout_fd_ = out.read_end.release();
    if (opts.stdout_reader) {
        // With a reader, stdout_fd_ stays -1, so read throws and close_stdout has nothing to
        // close.
        unique_fd fd(std::exchange(stdout_fd_, -1));
        post_reader(opts.stdout_executor, pid, fd, opts.stdout_reader);
    }
    if (opts.stderr_reader)
        post_reader(opts.stderr_executor, pid, err.read_end, opts.stderr_reader);
}

int32_t child_process::pid() const {
    optional_lock guard(lock_.get());
    return pid_;
}

void child_process::close_stdin() {
    if (stdin_fd_ >= 0) ::close(std::exchange(stdin_fd_, -1));
}

void child_process::close_stdout() {
    if (stdout_fd_ >= 0) ::close(std::exchange(stdout_fd_, -1));
}

bool child_process::done() {
    optional_lock guard(lock_.get());
    if (pid_ == -1) return true;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return false;
    if (r < 0) throw exception::error_in("done");
    exit_status_ = spawn::exit_status(status);
    // Once reaped, the number may be given to another process; clearing it keeps a later kill or
    // waitpid from reaching that one.
    pid_ = -1;
    return true;
}

bool child_process::wait_exit(int timeout_s, int64_t* status) {
    const int64_t deadline = detail::process_clock_s() + timeout_s;
    // done comes before the deadline test, so even a timeout of 0 polls once.
    while (!done() && !detail::deadline_passed(deadline))
        detail::sleep_poll_interval();
    optional_lock guard(lock_.get());
    // Checked again under the lock, as the loop may have ended by deadline; a child reaped by
    // another thread's kill counts as ended too.
    if (pid_ != -1) return false;
    if (status) *status = exit_status_;
    return true;
}

// The lock is held from the signal to the reaping, so done in another thread cannot reap in
// between. The caller's status is recorded instead of the real one, and an earlier exit status is
// kept if the child was already reaped.
void child_process::kill(int64_t status) {
    optional_lock guard(lock_.get());
    if (pid_ == -1) return;
    ::kill(pid_, SIGKILL);
    int wait_status;
    // A signal arriving in this thread can interrupt the wait, which is then repeated; other
    // errors end it.
    while (::waitpid(pid_, &wait_status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    exit_status_ = status;
}

bool child_process::read(read_callback callback, void* context, int timeout_s) {
    if (stdout_fd_ < 0) throw exception::error_in("read");
    if (timeout_s > 0) {
        bool readable = false, error = false;
        wait_for_event(stdout_fd_, &readable, nullptr, &error, timeout_s);
        // Silence for the whole timeout kills the child, then throws. An error flag goes on to the
        // read, whose result tells data, end and failure apart.
        if (!readable && !error) {
            kill(killed_status);
            throw exception::error_in("read");
        }
    }
    const ssize_t got = read_some(stdout_fd_, buffer_.data(), buffer_.size());
    if (got == 0) return false;
    if (got < 0) throw exception::error_in("read");
    if (callback) callback(context, buffer_.data(), static_cast<std::size_t>(got));
    return true;
}

void child_process::append_to_string(void* context, const char* bytes, std::size_t count) {
    static_cast<std::string*>(context)->append(bytes, count);
}

// Closing the input first lets a program that reads it see the end instead of waiting. The timeout
// applies to each read, so steady output can take longer in total. The exit status is not
// examined, and a child still running after its output ends is killed by the destructor.
std::string run_capture(const std::string& program, const std::vector<std::string>& args,
                        int read_timeout_s) {
    child_process child(program, args);
    child.close_stdin();
    std::string out;
    while (child.read(&child_process::append_to_string, &out, read_timeout_s)) {
    }
    return out;
}

} // namespace tarq
