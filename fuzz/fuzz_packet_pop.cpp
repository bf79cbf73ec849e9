// Any bytes: a sequence of packet pops chosen by the first byte, run on both
// forms of the codec, which must agree on every value and every failure text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/base/exception.h"
#include "foundation/io/netbuf.h"
#include "foundation/io/packet.h"
#include "fuzz_start.h"

namespace {

// The value popped, or the failure text, as one comparable string.
template <class F> std::string attempt(F&& pop) {
    // The prefix keeps a popped string that itself begins with "fail:" apart from a real failure,
    // since it comes back as "ok:fail:...". Only tarq::exception becomes text; any other exception
    // escapes the target.
    try {
        return "ok:" + pop();
    } catch (const tarq::exception& e) {
        return std::string("fail:") + e.what();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_start();
    if (size == 0) return 0;
    const uint8_t ops = data[0];
    // Both forms start from the same bytes, those after the selector; a one-byte input leaves both
    // empty.
    netbuf nb;
    nb.append_bytes(data + 1, size - 1);
    std::string s(reinterpret_cast<const char*>(data + 1), size - 1);
    for (unsigned i = 0; i < 8; ++i) {
        // Bits i and i+1 of ops choose the formula: if either is set the pop is (ops + i) % 5,
        // otherwise 4 - i % 5. With ops = 5 the eight rounds give 0, 1, 2, 1, 0, 4, 3, 2; with ops
        // = 0 they give 4, 3, 2, 1, 0, 4, 3, 2.
        const unsigned op = (ops >> i) & 3 ? (ops + i) % 5 : 4 - i % 5;
        std::string a, b;
        switch (op) {
        case 0:
            a = attempt([&] {
                int32_t v;
                netbuf_packet::pop_int32(nb, v);
                return std::to_string(v);
            });
            b = attempt([&] {
                int32_t v;
                string_packet::pop_int32(s, v);
                return std::to_string(v);
            });
            break;
        case 1:
            a = attempt([&] {
                int64_t v;
                netbuf_packet::pop_int64(nb, v);
                return std::to_string(v);
            });
            b = attempt([&] {
                int64_t v;
                string_packet::pop_int64(s, v);
                return std::to_string(v);
            });
            break;
        case 2:
            a = attempt([&] {
                uint64_t v;
                netbuf_packet::pop_ulong(nb, v);
                return std::to_string(v);
            });
            b = attempt([&] {
                uint64_t v;
                string_packet::pop_ulong(s, v);
                return std::to_string(v);
            });
            break;
        case 3:
            a = attempt([&] {
                std::string v;
                netbuf_packet::pop_string(nb, v);
                return v;
            });
            b = attempt([&] {
                std::string v;
                string_packet::pop_string(s, v);
                return v;
            });
            break;
        default:
            a = attempt([&] {
                bool v;
                netbuf_packet::pop_bool(nb, v);
                return std::string(v ? "T" : "F");
            });
            b = attempt([&] {
                bool v;
                string_packet::pop_bool(s, v);
                return std::string(v ? "T" : "F");
            });
            break;
        }
        if (a != b) std::abort();
        // Since a equals b here, both forms failed with the same text.
        if (a.rfind("fail:", 0) == 0) return 0; // the forms differ in what a failure leaves
        // Equal values are not enough: both must also have consumed the same number of bytes, or
        // the next round would start from different positions.
        if (nb.to_string() != s) std::abort();
    }
    netbuf rest;
    // Reached only when all eight pops succeeded. This pop has no string counterpart to compare
    // with, so it only checks that nothing but tarq::exception comes out.
    try {
        netbuf_packet::pop_netbuf(nb, rest);
    } catch (const tarq::exception&) {
    }
    return 0;
}
