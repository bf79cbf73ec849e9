/*
 * Hands a script and its input lines to a Python child through two temporary files and reads the
 * child's output back through a pipe, cut into lines. The input is complete on disk before the
 * child starts, so neither side can block the other on a full pipe.
 */
#include "foundation/testing/python_oracle.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace tarq_test {

namespace {

std::string temp_file(const std::string& content) {
    char name[] = "/tmp/tarq_oracle_XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) throw std::runtime_error("mkstemp");
    ::close(fd);
    // mkstemp has put the real name into the array. The temporary stream flushes and closes when
    // this statement ends, before a child can read the path.
    std::ofstream(name, std::ios::binary) << content;
    return name;
}

} // namespace

std::optional<std::vector<std::string>> run_python(const std::string& script,
                                                   const std::vector<std::string>& lines) {
#ifndef TARQ_PYTHON3
    (void)script;
    (void)lines;
    return std::nullopt;
#else
    std::string input;
    for (const auto& l : lines)
        input += l + "\n";
    const std::string script_file = temp_file(script);
    const std::string input_file = temp_file(input);
    const std::string command = std::string(TARQ_PYTHON3) + " " + script_file + " < " + input_file;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) throw std::runtime_error("popen");
    std::string output;
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;)
        output.append(buffer, n);
    const int status = ::pclose(p);
    std::remove(script_file.c_str());
    std::remove(input_file.c_str());
    if (status != 0) throw std::runtime_error("python oracle failed: " + output);
    std::vector<std::string> out;
    std::size_t start = 0;
    // Only a newline ends a line: "a\n\nb" gives "a" and an empty string, and "b" is left out.
    for (std::size_t i = 0; i < output.size(); ++i)
        if (output[i] == '\n') {
            out.push_back(output.substr(start, i - start));
            start = i + 1;
        }
    return out;
#endif
}

std::string to_hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    // The unsigned type keeps the index in range: 0xE9 gives digits 14 and 9.
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::string from_hex(std::string_view hex) {
    std::string out;
    // An odd last digit is ignored: "e9f" gives the single byte 0xE9.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

} // namespace tarq_test
