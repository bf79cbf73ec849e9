// Runs a Python script as an outside oracle: input lines on standard input,
// output lines back. Lines carry hex text so any bytes travel.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarq_test {

// Nothing when no Python interpreter was found at configure time.
std::optional<std::vector<std::string>> run_python(const std::string& script,
                                                   const std::vector<std::string>& lines);

std::string to_hex(std::string_view bytes);
std::string from_hex(std::string_view hex);

} // namespace tarq_test
