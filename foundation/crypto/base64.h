// Base64 decoding with a caller-given alphabet, in place.
#pragma once

#include <string>
#include <string_view>

namespace xstd::base64 {

// 64 symbols in value order, then the padding symbol.
inline constexpr std::size_t alphabet_size = 65;
// The standard alphabet of RFC 4648.
extern const char* const standard_alphabet;

// Decodes text in place, group by group of four symbols; fewer than four left
// over at the end are ignored. A bad symbol or misplaced padding throws
// "/xstd/base64/decode:Decode error" and leaves text partly overwritten.
void decode(std::string& text, std::string_view alphabet = standard_alphabet);

} // namespace xstd::base64
