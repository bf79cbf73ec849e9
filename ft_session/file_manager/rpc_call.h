// tarq::rpc_call: the table of a connection's pending remote calls. Each
// request takes the next call id; its future completes with the rest of the
// matching reply frame, or fails when the call times out, when its send
// fails, or with "clearing" when the table goes.
#pragma once

#include <cstdint>
#include <map>

#include "foundation/base/mutex.h"
#include "foundation/io/netbuf.h"
#include "foundation/task/fut.h"

namespace tarq {

class rpc_call {
  public:
    // Long enough for a peer whose user still has to answer a consent
    // question; a peer that never answers must not hold the caller forever.
    static constexpr int64_t default_timeout_ms = 10 * 60 * 1000;

    // mutex: the owner's, guarding the counter and the map; it outlives the table.
    explicit rpc_call(rec_mutex* mutex, int64_t timeout_ms = default_timeout_ms);
    virtual ~rpc_call();
    rpc_call(const rpc_call&) = delete;
    rpc_call& operator=(const rpc_call&) = delete;

    // Registers a pending call, pushes its id onto packet and returns its future.
    fut<netbuf> new_call(netbuf& packet, uint64_t* id = nullptr);
    // The rest of a "res" frame: completes the call it names; an unknown id is dropped.
    void on_response(netbuf& packet);
    // Fails the call at once (its request could not be sent).
    void fail_call(uint64_t id, const exception& failure);
    // Fails every pending call with exception(text).
    void fail_all(const char* text);
    std::size_t pending_count();

  private:
    struct pending {
        fut<netbuf> result;
        int64_t timer = 0; // 0 when no timer could be armed
    };
    // Takes the entry out of the map; false when the id is not pending.
    bool take(uint64_t id, pending& out);
    void arm_timeout(uint64_t id, fut<netbuf>& result, int64_t& timer);

    rec_mutex* mutex_;
    const int64_t timeout_ms_;
    uint64_t next_id_ = 1;                // under *mutex_
    std::map<uint64_t, pending> pending_; // under *mutex_
};

} // namespace tarq
