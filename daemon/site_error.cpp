/*
 * Appends the site number to the text: "no reply" and 12 give "no reply (line:12)".
 */
#include "daemon/site_error.h"

#include <string>

namespace daemon_impl {

tarq::exception site_error(std::string_view message, int site) {
    return tarq::exception(std::string(message) + " (line:" + std::to_string(site) + ")");
}

} // namespace daemon_impl
