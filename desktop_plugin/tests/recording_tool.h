// A stand-in for a system tool in a temporary folder: each run appends its
// arguments as one line, then the tool exits with the given code.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace desktop_test {

class recording_tool {
  public:
    explicit recording_tool(int exit_code) {
        char pattern[] = "/tmp/recording_tool_XXXXXX";
        if (::mkdtemp(pattern)) dir_ = pattern;
        std::ofstream(path()) << "#!/bin/sh\necho \"$@\" >>" << dir_ << "/runs\nexit " << exit_code
                              << "\n";
        ::chmod(path().c_str(), 0755);
    }
    ~recording_tool() {
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    recording_tool(const recording_tool&) = delete;
    recording_tool& operator=(const recording_tool&) = delete;

    std::string path() const { return dir_ + "/tool"; }
    std::string folder() const { return dir_; }
    std::vector<std::string> runs() const {
        std::vector<std::string> lines;
        std::ifstream in(dir_ + "/runs");
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

  private:
    std::string dir_;
};

} // namespace desktop_test
