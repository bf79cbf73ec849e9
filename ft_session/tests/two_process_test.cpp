// Two host processes, each with its own libfileferry, linked by a loopback
// TCP connection: the capabilities, permissions and audit levels each side
// announces reach the other, and both end with no object left.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "foundation/process/child_process.h"
#include "foundation/testing/eventually.h"
#include "foundation/testing/fs_test_util.h"

namespace {

// Collects everything the child writes until read returns false, and only then waits for its exit,
// so the returned text is complete when the checks search it.
std::string run_to_end(tarq::child_process& p) {
    std::string out;
    while (p.read(tarq::child_process::append_to_string, &out, 60)) {
    }
    p.wait_exit(60);
    return out;
}

// The newline is part of the search, so "audit level received: 4" does not match a line ending in
// 42. The start is not anchored: a longer line that ends in the given text also counts, and a last
// line without a newline does not.
bool has(const std::string& output, const std::string& line) {
    return output.find(line + "\n") != std::string::npos;
}

TEST(FileferryTwoProcesses, EachSideSeesTheOthersAnnouncements) {
    // Declared before both processes, so it is destroyed after them and the port file's directory
    // outlasts the operator.
    tarq_test::temp_tree tree;
    const std::string port_file = tree.path("port");
    const std::vector<std::string> common = {"--host-timers", "--dump"};
    // Listening on port 0 lets the system choose a free port; the operator reports the choice
    // through port_file. The two audit levels differ, 4 here and 2 for the client, so a received
    // value shows whose it is.
    std::vector<std::string> operator_args = {FILEFERRY_SO,
                                              "--listen",
                                              "0",
                                              port_file,
                                              "--side",
                                              "0",
                                              "--operator",
                                              "1",
                                              "--audit-level",
                                              "4",
                                              "--set",
                                              R"(file_transfer.send="true")",
                                              "--set",
                                              R"(file_transfer.recv="true")",
                                              "--set",
                                              R"(file_transfer.destination="/tmp")",
                                              "--flag",
                                              "2020-12-01 PELMORA-5603 command line arguments 2=0"};
    std::vector<std::string> client_args = {FILEFERRY_SO,
                                            "--connect",
                                            "",
                                            "--side",
                                            "1",
                                            "--operator",
                                            "0",
                                            "--audit-level",
                                            "2",
                                            "--set",
                                            R"(file_transfer.send="true")"};
    // The shared options go at the end, which leaves the earlier positions unchanged; the client's
    // port is filled in by index below.
    operator_args.insert(operator_args.end(), common.begin(), common.end());
    client_args.insert(client_args.end(), common.begin(), common.end());

    tarq::child_process op(HOST_PROGRAM, operator_args);
    std::string port;
    // Each attempt opens the file anew, since it may not exist yet or may still be empty. Without
    // a port the client cannot be started, so failure ends the test here.
    ASSERT_TRUE(tarq_test::eventually([&] {
        std::ifstream in(port_file);
        return static_cast<bool>(std::getline(in, port)) && !port.empty();
    }));
    // Index 2 is the argument right after --connect.
    client_args[2] = port;
    tarq::child_process client(HOST_PROGRAM, client_args);
    // The declarators run left to right: the client is read to its end first, then the operator.
    const std::string client_out = run_to_end(client), op_out = run_to_end(op);

    // Holds only what differs by side. The output member is a reference, so the two strings must
    // outlive this table.
    struct {
        const std::string& output;
        const char* side;
        std::vector<std::string> lines;
    } sides[] = {
        {op_out,
         "operator",
         {"state: file_transfer.permissions.send = \"true\"",
          "state: file_transfer.permissions.recv = \"true\"",
          "state: file_transfer.drop_location_utf8 = \"/tmp\"",
          // The operator ignores the client's level.
          "audit level received: -1"}},
        {client_out,
         "client",
         {// Its own receive is off: the option is missing.
          "state: file_transfer.permissions.send = \"true\"",
          "state: file_transfer.permissions.recv = \"false\"", "audit level received: 4"}},
    };
    for (const auto& s : sides) {
        // A copy, because the table entry is const here and the lines common to both sides are
        // appended.
        std::vector<std::string> lines = s.lines;
        for (const char* common_line :
             {"load_plugin_v4: 0", "state: file_transfer.has_rpc = \"true\"",
              "state: file_transfer.active_net = 0", "log: ft_recv: ioctl zip_on",
              "log: ft_recv: ioctl can_show_send_dialog", "log: ft_recv: ioctl permissions",
              "log: ft_recv: ioctl audit_level", "log: ft_recv: ioctl has_rpc_v2",
              "counter: file_transfer_socket_count = 0", "counter: file_transfer_options_count = 0",
              "counter: file_transfer_session_count = 0"})
            lines.emplace_back(common_line);
        // EXPECT keeps going after a miss, so one run reports every missing line of both sides.
        // Only presence is checked, not order or repetition.
        for (const auto& line : lines)
            EXPECT_TRUE(has(s.output, line)) << s.side << " lacks " << line << "\n" << s.output;
    }
    // The client was given no destination, so the operator's must not turn up in its state. This
    // rules out that exact value only.
    EXPECT_FALSE(has(client_out, "state: file_transfer.drop_location_utf8 = \"/tmp\""));
}

} // namespace
