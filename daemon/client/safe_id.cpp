#include "daemon/client/safe_id.h"

#include "daemon/site_error.h"
#include "foundation/fs/path.h"
#include "foundation/io/packet.h"

namespace daemon_client {

namespace {

constexpr int site_unsafe_id = 57;

bool allowed_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

} // namespace

// Separators are outside the allowed bytes, so the text is one piece and the
// file-name test sees all of it.
bool is_safe_id(std::string_view text) {
    if (text.empty() || text.find("..") != std::string_view::npos) return false;
    for (char c : text)
        if (!allowed_byte(c)) return false;
    return tarq::is_valid_file_name(text);
}

std::string pop_safe_id(std::string& packet) {
    std::string id;
    string_packet::pop_string(packet, id);
    if (!is_safe_id(id)) throw daemon_impl::site_error("unsafe id", site_unsafe_id);
    return id;
}

} // namespace daemon_client
