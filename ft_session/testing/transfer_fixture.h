// Transfers between two file-transfer sessions behind stand-in hosts of this
// process: the host's scripted dialog answers, and waits for both ends of a
// transfer to finish.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "foundation/testing/eventually.h"
#include "foundation/testing/fs_test_util.h"
#include "ft_engine/engine_entry.h"
#include "ft_engine/testing/transfer_helpers.h"
#include "ft_session/testing/ft_fixture.h"

namespace ft_engine_test {

using tarq_test::eventually;

// Two linked sessions; the client receives into dest.
class two_hosts {
  public:
    explicit two_hosts(const std::string& dest, bool zip = true) {
        auto op = ft_test::side_options(false), cl = ft_test::side_options(true);
        cl.initial_state.emplace_back("file_transfer.destination", json('"' + dest + '"'));
        op.initial_state.emplace_back("file_transfer.destination", json('"' + dest + '"'));
        c = std::make_unique<ft_test::connection>(op, cl);
        for (ft_test::side* s : {&c->op, &c->client}) {
            answer(*s, "show_transfer", R"({"action":"save"})");
            answer(*s, "transfer_done", "{}");
            answer(*s, "transfer_done_saved_", R"("")");
            answer(*s, "transfer_completed_notify", R"("")");
            if (!zip) s->session().caps.zip = false;
        }
    }

    // The audit history publishes its count a moment after a burst of
    // records; the stand-in host's nodes must not go before that.
    ~two_hosts() {
        for (ft_test::side* s : {&c->op, &c->client}) {
            EXPECT_TRUE(eventually(
                [&] {
                    std::size_t kept = 0;
                    for (const auto& r : s->host->audit_records()->records())
                        if (r.level == 2) ++kept;
                    return kept == 0 ||
                           s->text("file_transfer.audit.count") == std::to_string(kept);
                },
                tarq_test::hang_wait));
        }
    }

    tarq::refc_obj<ft::transfer_session> op_session() { return &c->op.session(); }

    // Sends the paths from the operator to the client.
    void send(const std::vector<std::string>& paths) {
        ft_impl::start_send(op_session(),
                            {.ask = false, .type = ft_impl::plain_transfer, .files = paths});
    }

    bool wait_done() { return ft_engine_test::wait_done(c->op, c->client); }

    ft_test::plugin_host h;
    std::unique_ptr<ft_test::connection> c;
};

} // namespace ft_engine_test
