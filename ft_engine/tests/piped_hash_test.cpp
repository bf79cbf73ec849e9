// A file's digest hashed beside the transfer: whatever the pieces and the
// pool (none, real, or one that drops every unit), the digest is Python's
// hashlib.sha256 of the same bytes, also for a file cut off midway and
// followed by the next.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/crypto/sha256.h"
#include "foundation/io/netbuf.h"
#include "foundation/task/thread_pool.h"
#include "foundation/testing/python_oracle.h"
#include "foundation/text/hex.h"
#include "ft_engine/testing/transfer_helpers.h"
#include "ft_engine/transfer/piped_hash.h"

namespace {

using ft_engine_test::random_bytes;
using ft_impl::piped_hash;
using ft_impl::piped_hash_threshold;

constexpr std::size_t kib = 1024;
constexpr std::size_t mib = kib * kib;

struct hash_case {
    const char* name;
    std::size_t size;
    std::size_t piece; // bytes per update, as packets bring them
};

const hash_case cases[] = {
    {"empty", 0, 16 * kib},
    {"small, hashed where it arrives", 70000, 16 * kib},
    {"one piece short of the threshold", piped_hash_threshold - 1, 16 * kib},
    {"just past the threshold", piped_hash_threshold + 1, 16 * kib},
    {"one large piece", 3 * mib, 3 * mib},
    {"past the queue's bound, odd pieces", 20 * mib + 3, 12345},
};

// Each message's SHA-256 as Python's hashlib gives it, hex.
std::vector<std::string> python_digests(const std::vector<std::string>& messages) {
    std::vector<std::string> in;
    for (const auto& m : messages)
        in.push_back(xstd::hex::encode(m));
    const auto out = tarq_test::run_python(
        "import sys, hashlib\n"
        "for line in sys.stdin:\n"
        "    print(hashlib.sha256(bytes.fromhex(line.strip())).hexdigest())\n",
        in);
    return out ? *out : std::vector<std::string>();
}

// Feeds bytes in pieces, each buffer gone right after, as a sender's packet is.
void feed(piped_hash& hash, const std::string& bytes, std::size_t piece) {
    for (std::size_t at = 0; at < bytes.size(); at += piece)
        hash.update(netbuf::from_string(std::string_view(bytes).substr(at, piece)));
}

// Drops every unit, as a pool that is going away does.
void dropping_post(void*, tarq::run_fn, tarq::run_fn release, void* arg) {
    release(arg);
}

TEST(PipedHash, DigestIsPythonsForEveryPieceAndPool) {
    std::vector<std::string> messages;
    for (const auto& c : cases)
        messages.push_back(random_bytes(c.size, static_cast<uint32_t>(c.size)));
    const auto expected = python_digests(messages);
    if (expected.empty()) GTEST_SKIP() << "no Python";
    ASSERT_EQ(expected.size(), messages.size());

    tarq::thread_pool pool(4, 1000);
    const std::pair<const char*, tarq::executor_pair> pools[] = {
        {"no pool", {}},
        {"a pool", pool.pair()},
        {"a pool that drops units", {dropping_post, nullptr}}};
    for (const auto& [pool_name, executor] : pools) {
        piped_hash hash(std::make_unique<xstd::sha256>(), executor);
        for (std::size_t i = 0; i < messages.size(); ++i) {
            hash.reset();
            feed(hash, messages[i], cases[i].piece);
            EXPECT_EQ(xstd::hex::encode(hash.final()), expected[i])
                << pool_name << ": " << cases[i].name;
        }
    }
}

TEST(PipedHash, FileCutMidwayLeavesNothingToTheNext) {
    const std::string cut = random_bytes(6 * mib, 1), next = random_bytes(2 * mib + 7, 2);
    const auto expected = python_digests({next});
    if (expected.empty()) GTEST_SKIP() << "no Python";
    tarq::thread_pool pool(2, 1000);
    piped_hash hash(std::make_unique<xstd::sha256>(), pool.pair());
    // Cut off with data still queued: its digest is never asked for.
    feed(hash, cut, 16 * kib);
    hash.reset();
    feed(hash, next, 16 * kib);
    EXPECT_EQ(xstd::hex::encode(hash.final()), expected[0]);
    // A transfer that ends while a large file's data is queued waits for it.
    hash.reset();
    feed(hash, cut, 64 * kib);
}

} // namespace
