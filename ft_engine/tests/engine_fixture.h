// Transfers between two engines of this process, each behind a fake host
// (ft_engine/testing): the hosts' scripted dialog answers, and waits for both
// ends of a transfer to finish.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/abi/plugin.h"
#include "foundation/json/zarnjson.h"
#include "foundation/testing/eventually.h"
#include "foundation/testing/fs_test_util.h"
#include "ft_engine/engine_counters.h"
#include "ft_engine/engine_entry.h"
#include "ft_engine/packets/transfer_packets.h"
#include "ft_engine/testing/fake_host.h"
#include "ft_engine/testing/transfer_helpers.h"
#include "host/stand_in_host.h"

namespace ft_engine_test {

using ft_engine_testing::fake_host;
using tarq_test::eventually;

struct side {
    tarq::refc_obj<fake_host> host;
    std::string text(const std::string& key) const { return host->text(key); }
};

// The transfer packets of one type that the side sent.
inline std::size_t packets_sent(const side& s, int64_t type) {
    std::size_t n = 0;
    for (const auto& bytes : s.host->outbox()) {
        netbuf p = netbuf::from_string(bytes);
        int64_t sent_type = -1;
        std::string id;
        try {
            ft_impl::pop_trailer(p, sent_type, id);
        } catch (const tarq::exception&) {
            continue; // a command, not a transfer packet
        }
        if (sent_type == type) ++n;
    }
    return n;
}

struct sides {
    side op, client;
};

// Two linked engine hosts; the client receives into dest.
class engine_pair {
  public:
    explicit engine_pair(const std::string& dest, bool zip = true) {
        c->op.host = tarq::make_refc<fake_host>(false);
        c->client.host = tarq::make_refc<fake_host>(true);
        fake_host::link(*c->op.host, *c->client.host);
        for (side* s : {&c->op, &c->client}) {
            s->host->tree().set("file_transfer.destination", json('"' + dest + '"'));
            answer(*s, "show_transfer", R"({"action":"save"})");
            answer(*s, "transfer_done", "{}");
            answer(*s, "transfer_done_saved_", R"("")");
            answer(*s, "transfer_completed_notify", R"("")");
            if (!zip) s->host->caps.zip = false;
        }
    }

    // As the connection's end: the hosts stop, their transfers end on the
    // engine's threads, and only then do the hosts' trees go.
    ~engine_pair() {
        for (side* s : {&c->op, &c->client})
            s->host->shutdown();
        for (side* s : {&c->op, &c->client})
            s->host->close();
        EXPECT_TRUE(
            eventually([] { return ft::transfer_count.load() == 0; }, tarq_test::hang_wait));
    }

    tarq::refc_obj<ft_impl::engine_host> op_session() { return c->op.host; }

    // Sends the paths from the operator to the client.
    void send(const std::vector<std::string>& paths) {
        ft_impl::start_send(op_session(),
                            {.ask = false, .type = ft_impl::plain_transfer, .files = paths});
    }

    bool wait_done() { return ft_engine_test::wait_done(c->op, c->client); }

    // The translations and the plug-in-wide state of the stand-in host.
    struct plugin_host {
        plugin_host() { plugin::set_host(&host); }
        ~plugin_host() { plugin::set_host(nullptr); }
        // With timed tasks: the stall watch and the first-header watch run.
        host::stand_in_host host{host::host_options{.timed_tasks = true}};
    } h;
    std::unique_ptr<sides> c = std::make_unique<sides>();
};

} // namespace ft_engine_test
