// The codec's two sides towards its owner: vask::sink_i takes what arrives
// from the peer, vask::transport_i carries what the codec sends, and
// vask::transport_rec_i also takes synthetic bytes for a stream recording.
#pragma once

#include <string>

#include "foundation/base/refcount.h"

class netbuf;

namespace vask {

class sink_i : public virtual tarq::refc_obj_class {
  public:
    // The connection is broken or the owner ends the endpoint.
    virtual void stop() = 0;
    // Bytes from the peer; the caller keeps its netbuf.
    virtual void received(netbuf& data) = 0;
};

class transport_i : public virtual tarq::refc_obj_class {
  public:
    virtual void send(netbuf& data) = 0;
    virtual void close() = 0;
    // A notice for the user.
    virtual void message(const std::string& text) = 0;
};

class transport_rec_i : public transport_i {
  public:
    virtual void record(netbuf& data) = 0;
};

} // namespace vask
