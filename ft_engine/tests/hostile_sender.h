// A sender that does not follow the rules, played by the test through the
// receiving host's socket: it sends exactly the packets the test names, when
// the test names them, so a receiver can be paused at any step.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "foundation/io/netbuf.h"
#include "foundation/io/zlib_filter.h"
#include "ft_engine/flow/crc32.h"
#include "ft_engine/packets/reason_codes.h"
#include "ft_engine/packets/transfer_packets.h"
#include "ft_engine/tests/engine_fixture.h"

namespace ft_engine_test {

// The reasons the receiver answered to the transfer id, in order.
inline std::vector<int64_t> reasons_to(const side& receiver, const std::string& id) {
    std::vector<int64_t> reasons;
    for (const auto& bytes : receiver.host->outbox()) {
        netbuf p = netbuf::from_string(bytes);
        int64_t type = -1;
        std::string to;
        try {
            ft_impl::pop_trailer(p, type, to);
            if (type == ft_impl::packet_ack_abort && to == id)
                reasons.push_back(ft_impl::read_reason(p));
        } catch (const tarq::exception&) {
        }
    }
    return reasons;
}

class hostile_sender {
  public:
    explicit hostile_sender(const std::string& dest,
                            ft_impl::transfer_type type = ft_impl::remote_file_manager)
        : t(dest) {
        // The real sender's answers to the receiver would only confuse it.
        t.c->op.host->shutdown();
        t.c->client.host->tree().set_text("file_transfer.permissions.files_managed_remotely",
                                          "true");
        answer(t.c->client, "change_destination_sync", '"' + dest + '"');
        ft_impl::start_fields start;
        start.transfer_type = type;
        start.destination = dest;
        start.total_size = 1000;
        deliver(ft_impl::make_start(id, start, true));
        EXPECT_TRUE(wait_for_reasons(1));
    }

    void deliver(const netbuf& packet) { t.c->client.host->deliver(packet); }
    std::vector<int64_t> reasons() const { return reasons_to(t.c->client, id); }
    bool wait_for_reasons(std::size_t n) {
        return eventually([&] { return reasons().size() >= n; });
    }
    void header(const std::string& relative) {
        deliver(ft_impl::make_file_header(id, std::nullopt, 10, true, relative));
    }
    void data(const netbuf& payload, int32_t declared) {
        ft_impl::data_fields d;
        d.payload = payload;
        d.compressed = true;
        d.uncompressed_length = declared;
        d.ack_request = true;
        deliver(ft_impl::make_data(id, d, 0, sequence++, true));
    }

    // One compressed packet of the transfer's stream with the current file's content.
    void content(const std::string& bytes) {
        netbuf packed;
        deflater.push(packed, bytes.data(), bytes.size());
        deflater.sync(packed);
        ft_impl::data_fields d;
        d.payload = packed;
        d.compressed = true;
        d.uncompressed_length = static_cast<int32_t>(bytes.size());
        d.ack_request = true;
        const uint32_t crc = ft_impl::crc32_update(0, bytes.data(), bytes.size());
        deliver(ft_impl::make_data(id, d, crc, sequence++, true));
    }
    // A whole file: its header, then its content in one packet.
    void file(const std::string& relative, const std::string& bytes,
              const std::optional<ft_impl::sync_header_fields>& sync = std::nullopt) {
        deliver(ft_impl::make_file_header(id, sync, bytes.size(), true, relative));
        content(bytes);
    }
    void folder(const std::string& relative,
                const std::optional<ft_impl::sync_header_fields>& sync = std::nullopt) {
        deliver(ft_impl::make_file_header(id, sync, 0, false, relative));
    }
    // The end of the list; true once the receiver is done.
    bool end() {
        deliver(ft_impl::make_ack_abort(id, ft_impl::reason_eot, nullptr));
        return eventually([&] { return run_text(t.c->client, "status") == "done"; });
    }

    const std::string id = "4242";
    engine_pair t;
    uint64_t sequence = 0;
    tarq::zlib_compress deflater{false};
};

} // namespace ft_engine_test
