// Any text: parse_json_ either fails with tarq::exception or yields a tree whose
// written form reads back, and whose packet form pops to the same tree. The
// writer drops ill-formed UTF-8, which may merge or reorder keys once; from the
// first written form on, writing and reading are stable.
#include <cstdint>
#include <cstdlib>

#include "foundation/base/exception.h"
#include "foundation/io/netbuf.h"
#include "foundation/json/zarnjson.h"
#include "fuzz_start.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_start();
    zarnjson::element e;
    try {
        e.parse_json_(reinterpret_cast<const char*>(data), size);
    } catch (const tarq::exception&) {
        return 0;
    }
    const std::string text = e.to_string();
    zarnjson::element again;
    again.parse(text);
    const std::string settled = again.to_string();
    zarnjson::element third;
    third.parse(settled);
    if (third.to_string() != settled) std::abort();
    netbuf packet;
    e.push(packet);
    zarnjson::element popped;
    popped.pop(packet);
    if (!packet.empty() || popped.to_string() != text) std::abort();
    return 0;
}
