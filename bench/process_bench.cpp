// Starting /bin/true and waiting for it, at a descriptor limit of 1024 and of
// 1,048,576: tarq::system and tarq::child_process against posix_spawn (with
// closefrom, so that it closes descriptors as ours do), and against a fork
// whose child closes every descriptor up to the limit one by one.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "foundation/process/child_process.h"
#include "foundation/process/process.h"

extern char** environ;

namespace {

constexpr const char* true_path = "/bin/true";

// Sets the descriptor limit for one run. Without the right to raise the hard
// limit that far, the hard limit is used and named in the label.
class fd_limit {
  public:
    explicit fd_limit(benchmark::State& state) {
        const auto wanted = static_cast<rlim_t>(state.range(0));
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit limit{wanted, saved_.rlim_max < wanted ? wanted : saved_.rlim_max};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            limit = {saved_.rlim_max, saved_.rlim_max};
            ::setrlimit(RLIMIT_NOFILE, &limit);
            state.SetLabel("limit " + std::to_string(limit.rlim_cur) + " (hard limit)");
        }
    }
    ~fd_limit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

  private:
    rlimit saved_{};
};

#define TARQ_WITH_LIMIT(state) fd_limit limit(state)

void BM_system_true(benchmark::State& state) {
    TARQ_WITH_LIMIT(state);
    for (auto _ : state)
        benchmark::DoNotOptimize(tarq::system(true_path, {}, 10));
}

void BM_child_process_true(benchmark::State& state) {
    TARQ_WITH_LIMIT(state);
    for (auto _ : state) {
        tarq::child_process child(true_path, {});
        std::string out;
        while (child.read(&tarq::child_process::append_to_string, &out, 10)) {
        }
        // The destructor reaps the ended child.
    }
}

void BM_posix_spawn_true(benchmark::State& state) {
    TARQ_WITH_LIMIT(state);
    char* argv[] = {const_cast<char*>(true_path), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    for (auto _ : state) {
        pid_t pid;
        if (posix_spawn(&pid, true_path, &actions, nullptr, argv, environ) != 0) {
            state.SkipWithError("posix_spawn failed");
            break;
        }
        int status;
        ::waitpid(pid, &status, 0);
    }
    posix_spawn_file_actions_destroy(&actions);
}

void BM_fork_close_loop_true(benchmark::State& state) {
    TARQ_WITH_LIMIT(state);
    char* argv[] = {const_cast<char*>(true_path), nullptr};
    for (auto _ : state) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            for (int fd = ::getdtablesize() - 1; fd > 2; --fd)
                ::close(fd);
            ::execve(true_path, argv, environ);
            ::_exit(127);
        }
        int status;
        ::waitpid(pid, &status, 0);
    }
}

#define TARQ_LIMITS ->Arg(1024)->Arg(1048576)->Unit(benchmark::kMicrosecond)->UseRealTime()
BENCHMARK(BM_system_true) TARQ_LIMITS;
BENCHMARK(BM_child_process_true) TARQ_LIMITS;
BENCHMARK(BM_posix_spawn_true) TARQ_LIMITS;
BENCHMARK(BM_fork_close_loop_true) TARQ_LIMITS;

} // namespace
