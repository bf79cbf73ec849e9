// A file's digest computed beside the transfer's thread. A large file's data
// is queued to the pool as it passes (its buffers shared, not copied) and
// hashed there in order, one unit at a time, while the transfer reads, sends
// or writes the next; final() waits for what is queued. The first
// piped_hash_threshold bytes of each file are hashed on the caller: a small
// file would pay more for the hop than the hash costs. The digest is the one
// the same bytes would give hashed in one go. Used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/task/executor.h"

class netbuf;

namespace xstd {
class crypto_hash_common;
}

namespace ft_impl {

// Below this much of a file, its data is hashed where it arrives.
inline constexpr uint64_t piped_hash_threshold = uint64_t{1} << 20;

class piped_hash {
  public:
    // pool: where a large file's data is hashed; null: the caller hashes all.
    piped_hash(std::unique_ptr<xstd::crypto_hash_common> hash, const tarq::executor_pair& pool);
    // Waits for a unit still hashing.
    ~piped_hash();
    piped_hash(const piped_hash&) = delete;
    piped_hash& operator=(const piped_hash&) = delete;

    // A new digest; waits for what was queued for the last.
    void reset();
    // Shares the buffer's chunks: later changes to the buffer do not reach the digest.
    void update(const netbuf& data);
    // The raw digest of everything since reset(), once it is all hashed;
    // throws "piped_hash" when part of it could not be hashed on the pool.
    std::string final();

  private:
    struct queue;
    void wait_idle();
    std::shared_ptr<queue> queue_;
    tarq::executor_pair pool_;
    uint64_t fed_ = 0; // bytes since reset()
};

} // namespace ft_impl
