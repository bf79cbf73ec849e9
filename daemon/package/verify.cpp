/*
 * Checks file content against its listed digest and a manifest against an RSA public key. Each key
 * comes from the system settings or, when the setting is blank, from the built-in constants. The
 * production key is the default; the development key needs both the manifest and the service mode
 * setting to ask for it, and an enabled production_key_only on the thread rules it out. Callers
 * reach the checks through verify::instance(), which set_instance can redirect.
 */
#include "daemon/package/verify.h"

#include <atomic>

#include "daemon/package/public_keys.h"
#include "daemon/site_error.h"
#include "foundation/crypto/base64.h"
#include "foundation/crypto/crypto_hash.h"
#include "foundation/crypto/json_verify.h"
#include "foundation/crypto/sha512.h"
#include "foundation/fs/config_store.h"
#include "foundation/io/netbuf.h"
#include "foundation/json/zarnjson.h"
#include "foundation/log/log.h"
#include "foundation/text/strings.h"

namespace daemon_impl {

namespace {

const tarq::log_ctx installer_log("installer");
constexpr int site_hash_not_base64 = 38;
constexpr int site_hash_mismatch = 45;
constexpr const char* development = "development";

std::string system_setting(const char* key) {
    std::string value = tarq::get_config_string_ex(tarq::config_scope_system, key);
    tarq::trim(value);
    return value;
}

// The blob of the setting, else the built-in one. A setting that is no base64
// gives no key at all: verification then fails rather than falling back.
std::string key_blob(const char* setting, const char* built_in) {
    std::string blob = system_setting(setting);
    if (blob.empty()) blob = built_in;
    try {
        xstd::base64::decode(blob);
    } catch (const tarq::exception&) {
        TARQ_LOG(installer_log, "key setting is not base64");
        return {};
    }
    return blob;
}

class verify_impl final : public verify {
  public:
    void verify_content(const netbuf& content, const std::string& expected) override {
        // A copy, because decode works in place. The result must equal the raw 64 bytes of the
        // SHA-512, so a digest of another length is a mismatch too.
        std::string digest = expected;
        try {
            xstd::base64::decode(digest);
        } catch (const tarq::exception&) {
            TARQ_LOG(installer_log, "content signature is not base64");
            throw site_error("file signature is invalid - not base64", site_hash_not_base64);
        }
        xstd::sha512 hash;
        xstd::crypto_hash_common::update_netbuf(hash, content);
        if (digest != hash.final()) {
            TARQ_LOG(installer_log, "invalid content signature");
            throw site_error("file signature is invalid", site_hash_mismatch);
        }
    }

    void verify_json(const zarnjson::element& manifest) override {
        bool use_development = false;
        // A manifest that names the development key where the mode setting does not is checked
        // against the production key, not refused at once.
        if (manifest.get_string_at("signature_key", "") == development &&
            !production_key_only::active() && system_setting(service_mode_setting) == development) {
            TARQ_LOG(installer_log, "using development signature");
            use_development = true;
        }
        const std::string blob = use_development
                                     ? key_blob(development_key_setting, development_key_base64)
                                     : key_blob(production_key_setting, production_key_base64);
        if (blob.empty() || !json_verify(manifest, blob)) {
            TARQ_LOG(installer_log, "invalid json signature");
            throw tarq::exception(signature_invalid);
        }
    }
};

verify_impl built_in;
std::atomic<verify*> current{&built_in};
// Kept per thread, so a production_key_only must live on the thread that does the verifying.
thread_local bool production_only = false;

} // namespace

production_key_only::production_key_only(bool enabled) : previous_(production_only) {
    // A nested guard can add the restriction but not lift it: false inside true stays true.
    production_only = previous_ || enabled;
}

production_key_only::~production_key_only() {
    production_only = previous_;
}

bool production_key_only::active() {
    return production_only;
}

verify& verify::instance() {
    return *current.load();
}

// Only the bare pointer is kept, so v must outlive its use; the previous one is returned so that
// it can be put back.
verify* verify::set_instance(verify* v) {
    return current.exchange(v ? v : &built_in);
}

} // namespace daemon_impl
