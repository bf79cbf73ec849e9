// Keeping recorded instances running: scans of the sessions folder, starts,
// restarts a few seconds after an end, and the idle countdown while nothing
// is recorded. Everything here runs on the service's thread.
#pragma once

#include <cstdint>
#include <functional>

#include "foundation/base/exception.h"
#include "foundation/base/refcount.h"
#include "foundation/base/svar2.h"
#include "foundation/task/fut.h"

namespace daemon_impl {

class service;
class process;

using run_result = tarq::svar2<int, tarq::exception>;

inline constexpr int64_t restart_after_exit_ms = 4000;
inline constexpr int64_t restart_after_error_ms = 10000;

void resume_instances(service& s);
void start_instance(service& s, const tarq::refc_obj<process>& p);
void on_instance_exit(service& s, const tarq::refc_obj<process>& p, const run_result& result);
void restart_instance(service& s, const tarq::refc_obj<process>& p);
void notify_instances(service& s);
void idle_tick(service& s);

// The wait before a restart: the rule's delay less the time the run took.
int64_t restart_delay_ms(bool failed, uint64_t last_start, int64_t now);
// on_instance_exit on the service's thread once run completes.
void watch_instance_run(service& s, const tarq::refc_obj<process>& p, const tarq::fut<int>& run);
// Runs fn on the service's thread after delay_ms; id, when given, gets the timer's handle.
void post_after(service& s, int64_t delay_ms, std::function<void()> fn, int64_t* id = nullptr);

} // namespace daemon_impl
