// Helpers of whole-transfer tests, for the engines behind fake hosts and for
// the plug-in sessions behind stand-in hosts alike: a folder tree with awkward
// names and sizes, the digests of every file below a folder, the transfer
// nodes of a side, its scripted dialog answers and the wait for both ends.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "foundation/fs/path.h"
#include "foundation/json/zarnjson.h"
#include "foundation/testing/eventually.h"
#include "host/state_tree.h"

namespace ft_engine_test {

inline std::string random_bytes(std::size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(gen());
    return s;
}

// Lines of a few hundred distinct words: text that deflate shrinks many times.
inline std::string text_bytes(std::size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string s;
    while (s.size() < n)
        s += "line " + std::to_string(gen() % 400) + (gen() % 3 ? " of words\n" : " and more\n");
    s.resize(n);
    return s;
}

// The sizes around every buffer boundary of the engine, and names a shell,
// a glob or a path split would get wrong.
inline void make_odd_tree(const std::string& root) {
    const std::vector<std::pair<std::string, std::size_t>> files = {
        {"empty", 0},
        {"one byte", 1},
        {"ütf-8 ñame", 1023},
        {"[bracket]", 1024},
        {"star*name", 1025},
        {"back\\slash", 16383},
        {"-leading dash", 16384},
        {".dotfile", 16385},
        {"sub dir/deeper/one-mebi+1", 1048577},
        {"sub dir/.hidden dir/x?.txt", 5000},
        {"sub dir/zeros", 300000},
    };
    for (const auto& [name, size] : files) {
        const std::string path = root + "/" + name;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::string content = name == "sub dir/zeros"
                                  ? std::string(size, '\0')
                                  : random_bytes(size, static_cast<uint32_t>(size));
        std::ofstream(path, std::ios::binary) << content;
    }
    std::filesystem::create_directories(root + "/empty folder");
}

inline int run(const std::string& command) {
    return std::system(command.c_str());
}

inline std::string shell_output(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0)
            out.append(buffer, n);
        ::pclose(p);
    }
    return out;
}

// sha256sum of every file below root, by relative path.
inline std::string tree_digests(const std::string& root) {
    return shell_output("cd " + tarq::shell_quote(root) +
                        " && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum");
}

inline zarnjson::element json(const std::string& text) {
    zarnjson::element e;
    e.parse(text);
    return e;
}

// A side is either test's: its host's state tree through host->tree(), and
// text(key) of that tree.

// The transfer nodes ("run.id_<n>") of a side, with their state.
template <class Side> std::vector<std::string> run_nodes(const Side& s) {
    std::vector<std::string> nodes;
    for (const auto& [key, value] : s.host->tree().values()) {
        const std::string prefix = "file_transfer.run.id_";
        if (key.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string node = key.substr(0, key.find('.', prefix.size()));
        if (nodes.empty() || nodes.back() != node) nodes.push_back(node);
    }
    return nodes;
}

template <class Side> std::string run_text(const Side& s, const std::string& key) {
    const auto nodes = run_nodes(s);
    return nodes.empty() ? "<none>" : s.text(nodes.back() + "." + key);
}

template <class Side> void answer(Side& s, const std::string& request, const std::string& reply) {
    s.host->tree().on_request(
        "file_transfer." + request,
        [reply](const zarnjson::element&, host::pending_reply r) { r.value(json(reply)); });
}

// Both ends done and the sender told that the files were saved.
template <class Side> bool wait_done(const Side& op, const Side& client) {
    return tarq_test::eventually(
        [&] {
            return run_text(op, "status") == "done" && run_text(client, "status") == "done" &&
                   run_text(op, "remote") != "<none>";
        },
        tarq_test::hang_wait);
}

} // namespace ft_engine_test
