// Percent-encoding and query strings.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace tarq {

// Letters, digits and '_' stay (mode 1: also '-', '.' and '~'); a space may
// become '+'; every other byte becomes '%' and two lower-case hex digits.
std::string url_encode(std::string_view text, int mode, bool space_as_plus);
// "%XY" becomes its byte (a non-hex character counts as 0); a '%' with fewer
// than two characters after it ends the text.
std::string url_decode(std::string_view text, bool plus_as_space);

// key=value pairs joined by '&', in key order; empty keys left out.
std::string cgi_encode(const std::map<std::string, std::string>& values, int mode);
// Later pairs replace earlier ones with the same key; pairs without a key are dropped.
std::map<std::string, std::string> cgi_decode(std::string_view text, char pair_separator = '&',
                                              char key_separator = '=');

} // namespace tarq
