// Any packet: zarnjson::element::pop either fails with tarq::exception or yields
// a tree that writes and pushes back.
#include <cstdint>

#include "foundation/base/exception.h"
#include "foundation/io/netbuf.h"
#include "foundation/json/zarnjson.h"
#include "fuzz_start.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_start();
    if (size == 0) return 0;
    netbuf packet;
    packet.append_bytes(data + 1, size - 1);
    zarnjson::element e;
    try {
        e.pop(packet, data[0] & 1);
    } catch (const tarq::exception&) {
        return 0;
    }
    (void)e.to_string();
    netbuf again;
    e.push(again);
    return 0;
}
