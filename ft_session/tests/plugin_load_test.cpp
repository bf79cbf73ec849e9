// libfileferry.so in the stand-in host: registration, the descriptor, and
// its host-only foundation, which needs the host's lock, pool and writer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "foundation/json/zarnjson.h"
#include "host/flag_module.h"
#include "host/host_session.h"
#include "host/stand_in_host.h"

namespace {

// The plug-in starts once per process; each load gets a copy of its own.
std::string fresh_plugin() {
    static int n = 0;
    const std::string path =
        "/tmp/fileferry_load_" + std::to_string(getpid()) + "_" + std::to_string(++n) + ".so";
    std::ifstream src(FILEFERRY_SO, std::ios::binary);
    std::ofstream dst(path, std::ios::binary);
    dst << src.rdbuf();
    return path;
}

struct loaded {
    int result;
    std::string error_output;
};

loaded load_copy(host::stand_in_host& h) {
    const std::string path = fresh_plugin();
    testing::internal::CaptureStderr();
    std::string error;
    const int r = h.load(path, &error);
    std::string err = testing::internal::GetCapturedStderr();
    unlink(path.c_str());
    EXPECT_GE(r, 0) << error;
    return {r, err};
}

bool has_line(const std::vector<std::string>& lines, const std::string& needle) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const auto& l) { return l.find(needle) != std::string::npos; });
}

TEST(FileferryLoad, RegistersTheSessionTypeCountersAndDescriptor) {
    host::stand_in_host h;
    static host::flag_module flags;
    flags.offer_to(h);
    ASSERT_EQ(load_copy(h).result, 0);
    const auto types = h.session_types();
    ASSERT_EQ(types.size(), 1u);
    EXPECT_EQ(types[0].name, "file_transfer");
    const auto counters = h.counters();
    for (const char* name : {"file_transfer_socket_count", "file_transfer_options_count",
                             "file_transfer_session_count", "transfer_impl_count"})
        EXPECT_EQ(counters.count(name), 1u) << name;
    EXPECT_EQ(counters.size(), 4u);

    uint32_t n1 = 0, n2 = 0;
    const uint8_t* d1 = types[0].descriptor(&n1);
    const uint8_t* d2 = types[0].descriptor(&n2);
    EXPECT_EQ(d1, d2);
    EXPECT_EQ(n1, n2);
    netbuf packet;
    packet.append_bytes(d1, n1);
    zarnjson::element tree;
    tree.pop(packet);
    EXPECT_EQ(tree.get_string_at("info.name", ""), "file_transfer");
    EXPECT_EQ(tree.get_string_at("settings.destination.cmd.key", ""), "location");
    EXPECT_EQ(tree.get_string_at("features.recv.type", ""), "permission");

    // The flags are the host's: every one the plug-in tests was declared to its module.
    const auto declared = flags.declared();
    EXPECT_TRUE(std::count(declared.begin(), declared.end(),
                           "2020-12-01 PELMORA-5603 command line arguments 2"));
    // The desktop folder is published on the plug-in-wide node.
    EXPECT_FALSE(h.tree().get_text("file_transfer.destination").empty());
}

TEST(FileferryLoad, HostOnlyServicesFailWithTheirNames) {
    // No lock of its own: a host without one cannot start the plug-in.
    {
        host::stand_in_host h;
        h.table().process_lock = nullptr;
        h.table().process_unlock = nullptr;
        EXPECT_EQ(load_copy(h).result, 1);
        EXPECT_TRUE(h.session_types().empty());
    }
    // Without the host's pool no connection can be made; without its
    // writer the failure's log line goes nowhere, not to standard error.
    for (const bool writer : {true, false}) {
        host::host_options o;
        o.log_writer = writer;
        host::stand_in_host h(o);
        h.table().scheduler_pool = nullptr;
        const loaded l = load_copy(h);
        ASSERT_EQ(l.result, 0);
        testing::internal::CaptureStderr();
        {
            auto session = host::host_session::create(h.session_types().at(0).factory, {});
            ASSERT_TRUE(session);
            EXPECT_EQ(session->open_socket(), nullptr);
            session->shut_down();
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(has_line(h.log_lines(), "create socket failed: :Error in 'scheduler_pool'"),
                  writer)
            << (h.log_lines().empty() ? "" : h.log_lines().back());
    }
}

} // namespace
