// Which fields of the host runtime table start-up takes, by table version.
// The runtime starts once per process, so each version starts it in a child
// of its own; this program's main starts nothing.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/abi/host_slots_internal.h"
#include "foundation/abi/runtime.h"
#include "foundation/log/log.h"
#include "foundation/testing/host_table.h"

namespace {

using tarq::host::slots;

struct field {
    const char* name;
    int32_t from_version;
    std::function<bool(const tarq::rpt_api&)> taken;
};

#define TARQ_FIELD(slot, version)                                                                  \
    field {                                                                                        \
#slot, version, [](const tarq::rpt_api& t) { return slots.slot == t.slot; }                \
    }

// Every field the runtime keeps, from the version that gates it.
const std::vector<field>& fields() {
    static const std::vector<field> all = {
        TARQ_FIELD(process_lock, 0),
        TARQ_FIELD(process_unlock, 0),
        TARQ_FIELD(netbuf_table, 0),
        TARQ_FIELD(relative_time, 0),
        TARQ_FIELD(wall_time, 0),
        TARQ_FIELD(schedule_task, 0),
        TARQ_FIELD(cancel_task, 0),
        TARQ_FIELD(create_socket, 0),
        TARQ_FIELD(abort_hook, 0),
        TARQ_FIELD(random, 0),
        TARQ_FIELD(thread_error_count, 0),
        TARQ_FIELD(install_crash_handler, 1),
        TARQ_FIELD(create_socket_v2, 4),
        TARQ_FIELD(create_socket_v3, 5),
        TARQ_FIELD(post_crash_hook, 6),
        TARQ_FIELD(schedule_task_on, 7),
        TARQ_FIELD(schedule_task_v2, 8),
        TARQ_FIELD(schedule_task_on_v2, 8),
        TARQ_FIELD(wall_time_v2, 15),
        TARQ_FIELD(log_writer, 16),
        TARQ_FIELD(scheduler_pool, 20),
        TARQ_FIELD(log_flush, 21),
        TARQ_FIELD(file_access_hook_cell, 23),
        field{"get_registry", 24,
              [](const tarq::rpt_api&) {
                  return slots.registry == &tarq_test::host_fakes::registry_object;
              }},
    };
    return all;
}

#undef TARQ_FIELD

int32_t swallow(const char*, std::size_t) {
    return 0;
}

// Starts the runtime in a child with a table of `version` that gives every
// field; the names of the fields taken against their gate, or left out
// though the version meets it, one per line.
std::string wrongly_taken(int32_t version) {
    int out[2];
    if (::pipe(out) != 0) return "(no pipe)";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        tarq::set_log_filter(swallow); // below 16 start-up logs its refusal
        const tarq::rpt_api table = tarq_test::host_table(version);
        try {
            tarq::init(&table);
        } catch (...) {
            // Below 16 start-up fails after the fields were copied.
        }
        std::string wrong;
        for (const field& f : fields())
            if (f.taken(table) != (version >= f.from_version)) wrong += std::string(f.name) + "\n";
        const bool written =
            ::write(out[1], wrong.data(), wrong.size()) == static_cast<ssize_t>(wrong.size());
        ::_exit(written ? 0 : 1);
    }
    ::close(out[1]);
    std::string wrong;
    char block[256];
    for (ssize_t n; (n = ::read(out[0], block, sizeof block)) > 0;)
        wrong.append(block, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        wrong += "(the child failed)\n";
    return wrong;
}

TEST(RuntimeTable, EachFieldIsTakenFromItsVersionOn) {
    for (const int32_t version : {0, 1, 4, 5, 6, 7, 8, 15, 16, 20, 21, 22, 23, 24}) {
        SCOPED_TRACE(version);
        EXPECT_EQ(wrongly_taken(version), "");
    }
}

// The lowest accepted version: the fields of later versions stay built in,
// however the host fills them.
TEST(RuntimeTable, Version16TakesNoFieldOfALaterVersion) {
    EXPECT_EQ(wrongly_taken(16), "");
    for (const char* later :
         {"scheduler_pool", "log_flush", "file_access_hook_cell", "get_registry"}) {
        bool listed = false;
        for (const field& f : fields())
            if (std::string(f.name) == later) {
                listed = true;
                EXPECT_GT(f.from_version, 16) << later;
            }
        EXPECT_TRUE(listed) << later;
    }
}

} // namespace
