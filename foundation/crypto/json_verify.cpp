/*
 * Checks that a JSON object was signed with the holder of a key's private half: json_verify
 * decodes the signature member, writes the remaining members out as text, hashes that with SHA-512
 * and hands digest and signature to rsa_verify. Before hashing, the helpers walk the element tree
 * to make sure its keys and strings are well-formed UTF-8. An unusable signature or ill-formed
 * text is logged and gives false.
 */
#include "foundation/crypto/json_verify.h"

#include <cstdint>
#include <string>

#include "foundation/base/exception.h"
#include "foundation/crypto/base64.h"
#include "foundation/crypto/rsa_verify.h"
#include "foundation/crypto/sha512.h"
#include "foundation/json/zarnjson.h"
#include "foundation/log/log.h"

namespace {

const tarq::log_ctx verify_log("json_verify");
constexpr std::string_view signature_member = "signature";

// Well-formed UTF-8 as Unicode defines it: no overlong forms, no surrogates,
// nothing above U+10FFFF, no sequence cut short.
bool is_well_formed_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<uint8_t>(s[i]);
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t extra;
        uint8_t low = 0x80, high = 0xBF; // allowed range of the second byte
        // C0 and C1 could only begin overlong forms, so they end in the final branch together with
        // stray continuation bytes and anything above F4.
        if (b >= 0xC2 && b <= 0xDF) {
            extra = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            extra = 2;
            if (b == 0xE0) low = 0xA0;  // overlong below U+0800
            if (b == 0xED) high = 0x9F; // surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            extra = 3;
            if (b == 0xF0) low = 0x90;  // overlong below U+10000
            if (b == 0xF4) high = 0x8F; // above U+10FFFF
        } else {
            return false;
        }
        // Needs the lead byte plus extra more: E2 82 at the end leaves 2 bytes with extra at 2, so
        // it is refused before s[i + 1] is read.
        if (s.size() - i <= extra) return false;
        const auto second = static_cast<uint8_t>(s[i + 1]);
        // The narrowed range does its work here: ED A0 80 would be U+D800, but A0 lies above the
        // 9F allowed after ED.
        if (second < low || second > high) return false;
        for (std::size_t k = 2; k <= extra; ++k)
            if ((static_cast<uint8_t>(s[i + k]) & 0xC0) != 0x80) return false;
        i += extra + 1;
    }
    return true;
}

bool strings_well_formed(const zarnjson::element& e) {
    if (const auto* items = e.array_items()) {
        for (const auto& item : *items)
            if (!strings_well_formed(item)) return false;
        return true;
    }
    if (const auto* members = e.object_members()) {
        for (const auto& [key, value] : *members)
            if (!is_well_formed_utf8(key) || !strings_well_formed(value)) return false;
        return true;
    }
    std::string text;
    // An element that yields no string has no text to check and passes.
    return !e.get_string(text) || is_well_formed_utf8(text);
}

} // namespace

bool json_verify(const zarnjson::element& object, std::string_view key_blob) {
    std::string signature;
    // find is called only on an object; any other element counts as having no signature.
    const zarnjson::element* member =
        object.object_members() ? object.find(signature_member) : nullptr;
    bool usable = member && member->get_string(signature) && !signature.empty();
    if (usable) {
        try {
            // Fewer than four symbols decode to an empty string without throwing; the length check
            // in rsa_verify then refuses it.
            xstd::base64::decode(signature);
        } catch (const tarq::exception&) {
            usable = false;
        }
    }
    if (!usable) {
        TARQ_LOG(verify_log, "missing signature or not base64");
        return false;
    }
    if (!strings_well_formed(object)) {
        TARQ_LOG(verify_log, "text not well-formed UTF-8");
        return false;
    }

    // The signature cannot cover itself, so it is erased from a copy and the caller's object stays
    // as it was. The signer must have hashed exactly the bytes to_string gives here, so a change
    // in the writer's output would make existing signatures fail.
    zarnjson::element unsigned_copy(object);
    unsigned_copy.erase(signature_member);
    const std::string text = unsigned_copy.to_string();
    xstd::sha512 hash;
    hash.update(text.data(), text.size());
    const std::string digest = hash.final();
    return xstd::rsa_verify(reinterpret_cast<const uint8_t*>(key_blob.data()), key_blob.size(),
                            reinterpret_cast<const uint8_t*>(signature.data()), signature.size(),
                            reinterpret_cast<const uint8_t*>(digest.data()), digest.size());
}
