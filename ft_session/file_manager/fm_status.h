// The status codes of the file manager's replies.
#pragma once

#include <cstdint>

#include "foundation/json/zarnjson.h"

namespace ft_file {

inline namespace status_codes {
inline constexpr int64_t status_ok = 200;
inline constexpr int64_t status_bad_path = 400;
inline constexpr int64_t status_forbidden = 403;
inline constexpr int64_t status_not_found = 404;
inline constexpr int64_t status_exists = 409;
inline constexpr int64_t status_failed = 500;
inline constexpr int64_t status_unknown_command = 501;
inline constexpr int64_t status_inactive = 503;
} // namespace status_codes

// {"status": status}
inline zarnjson::element status_reply(int64_t status) {
    zarnjson::element e;
    e.at_path("status").make_number() = status;
    return e;
}

} // namespace ft_file
