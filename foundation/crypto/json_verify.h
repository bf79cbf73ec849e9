// The check of a signed JSON object: its "signature" member holds, in base64,
// an RSA PKCS#1 v1.5 signature of the raw SHA-512 digest of the object's JSON
// text (zarnjson's writer) without that member.
#pragma once

#include <string_view>

namespace zarnjson {
class element;
}

// key_blob: the public key in the form of xstd::rsa_verify. False for every
// bad signature or key, and for an object holding a key or string that is not
// well-formed UTF-8 (the writer would repair it, so another object could
// share its text).
bool json_verify(const zarnjson::element& object, std::string_view key_blob);
