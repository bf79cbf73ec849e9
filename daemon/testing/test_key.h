// A package signing key made with openssl for the test run, its public half
// in the verifier's blob form, and signing as the package tools do.
#pragma once

#include <string>

#include "foundation/json/zarnjson.h"
#include "foundation/process/system_info.h"
#include "foundation/testing/fs_test_util.h"

namespace daemon_test {

inline std::string sh(const std::string& command) {
    return tarq::popen_read(command);
}

struct test_key {
    std::string pem;
    std::string blob_base64;
};

inline const test_key& key() {
    static tarq_test::temp_tree folder;
    static const test_key k = [] {
        test_key made{folder.path("key.pem"), {}};
        sh("openssl genrsa -out " + made.pem + " 4096 2>/dev/null");
        std::string modulus_hex =
            sh("openssl rsa -in " + made.pem + " -noout -modulus | cut -d= -f2");
        // 512 as 16 bits, the modulus, 3 as 16 bits, the exponent 65537.
        std::string blob("\x02\x00", 2);
        for (std::size_t i = 0; i + 1 < modulus_hex.size(); i += 2)
            blob.push_back(static_cast<char>(std::stoi(modulus_hex.substr(i, 2), nullptr, 16)));
        blob.append("\x00\x03\x01\x00\x01", 5);
        made.blob_base64 = sh("base64 -w0 " + folder.write("key.blob", blob));
        return made;
    }();
    return k;
}

inline std::string sha512_base64(const std::string& path) {
    return sh("openssl dgst -sha512 -binary " + path + " | base64 -w0");
}

// Signs the writer's text of the manifest; tree holds the unsigned copy.
inline void sign(zarnjson::element& manifest, const tarq_test::temp_tree& tree) {
    const std::string text = tree.write("unsigned.json", manifest.to_string());
    manifest.at_path("signature").make_string() =
        sh("openssl dgst -sha512 -binary " + text + " | openssl pkeyutl -sign -inkey " + key().pem +
           " -pkeyopt rsa_padding_mode:pkcs1 | base64 -w0");
}

} // namespace daemon_test
