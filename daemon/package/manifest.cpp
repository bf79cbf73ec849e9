/*
 * Turns a manifest file into a checked JSON element and derives the package id from its signature.
 * read_package checks the shape only: size, JSON syntax, a non-empty files array, a non-empty
 * commands object and a signature that is present. Whether the signature fits the content is not
 * decided here, so the result still has to be verified before its entries are used.
 */
#include "daemon/package/manifest.h"

#include "daemon/os/os_fs.h"
#include "daemon/site_error.h"
#include "foundation/crypto/base64.h"
#include "foundation/crypto/md5.h"
#include "foundation/json/zarnjson.h"
#include "foundation/log/log.h"
#include "foundation/text/hex.h"

namespace daemon_client {

namespace {

const tarq::log_ctx daemon_log("daemon");
constexpr int site_unreadable = 86;
constexpr int site_not_json = 93;
constexpr int site_no_files = 101;
constexpr int site_no_commands = 105;
constexpr int site_no_signature = 110;
constexpr int site_id_without_signature = 67;
constexpr int site_id_signature_not_base64 = 73;

// A missing signature and one that is no string both read as empty, so the callers need a single
// test.
std::string signature_of(const zarnjson::element& manifest) {
    const zarnjson::element* member = manifest.find("signature");
    std::string signature;
    if (!member || !member->get_string(signature)) return {};
    return signature;
}

} // namespace

void read_package(zarnjson::element& out, const std::string& path) {
    TARQ_LOG(daemon_log, "reading package %1% ...", path);
    std::string text;
    try {
        text = daemon_impl::file_get(path, max_manifest_size).to_string();
    } catch (...) {
        throw daemon_impl::site_error("daemon file missing or too big", site_unreadable);
    }
    TARQ_LOG(daemon_log, "parsing ...");
    zarnjson::element manifest;
    try {
        manifest.parse(text);
    } catch (...) {
        throw daemon_impl::site_error("invalid daemon package", site_not_json);
    }
    TARQ_LOG(daemon_log, "checking ...");
    const zarnjson::element* files = manifest.find("files");
    if (!files || !files->array_items() || files->array_items()->empty())
        throw daemon_impl::site_error("files are missing", site_no_files);
    const zarnjson::element* commands = manifest.find("commands");
    if (!commands || !commands->object_members() || commands->object_members()->empty())
        throw daemon_impl::site_error("commands are missing", site_no_commands);
    if (signature_of(manifest).empty())
        throw daemon_impl::site_error("signature is missing", site_no_signature);
    // out changes only here, after the checks, so a failed read leaves the caller's element as it
    // was.
    out.swap(manifest);
}

std::string package_id(const zarnjson::element& manifest) {
    std::string signature = signature_of(manifest);
    if (signature.empty())
        throw daemon_impl::site_error("package signature is missing", site_id_without_signature);
    try {
        // decode replaces the text with its bytes in place, so the digest below covers the decoded
        // signature: 16 bytes of MD5, which make an id of 32 hex characters.
        xstd::base64::decode(signature);
    } catch (const tarq::exception&) {
        throw daemon_impl::site_error("package signature is invalid ",
                                      site_id_signature_not_base64);
    }
    return xstd::hex::encode(xstd::md5_digest(signature));
}

} // namespace daemon_client
