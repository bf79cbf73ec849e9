// The checks that make a package genuine: the manifest's signature and each
// file's digest. One stateless instance behind a process-wide pointer.
#pragma once

#include <string>

class netbuf;
namespace zarnjson {
class element;
}

namespace daemon_impl {

// Settings of the system configuration store holding a public key blob in
// base64; empty: the built-in key.
inline constexpr const char* production_key_setting = "launch\\daemon_package_key";
inline constexpr const char* development_key_setting = "launch\\daemon_package_dev_key";
// "development" in this setting lets a manifest ask for the development key.
inline constexpr const char* service_mode_setting = "launch\\daemon_service";

// What a package whose manifest does not verify gives.
inline constexpr const char* signature_invalid = "Package signature is invalid.";

// While one lives, this thread verifies manifests with the production key
// only, whatever a manifest asks for: a package installed for a caller other
// than root runs with root's rights although nobody at the machine vouched
// for it, so the development key, which signs test builds, never counts.
// Such a caller also learns nothing of files it may not read: every failure
// before the signature holds gives signature_invalid.
class production_key_only {
  public:
    explicit production_key_only(bool enabled);
    ~production_key_only();
    production_key_only(const production_key_only&) = delete;
    production_key_only& operator=(const production_key_only&) = delete;

    static bool active();

  private:
    bool previous_;
};

class verify {
  public:
    // "file signature is invalid - not base64" (site 38) or "file signature is
    // invalid" (site 45) unless expected is the base64 SHA-512 of content.
    virtual void verify_content(const netbuf& content, const std::string& expected) = 0;
    // "Package signature is invalid." unless the manifest's signature holds.
    virtual void verify_json(const zarnjson::element& manifest) = 0;

    static verify& instance();
    static verify* set_instance(verify* v);

  protected:
    ~verify() = default;
};

} // namespace daemon_impl
