// Transfers between two stand-in hosts of this process: a folder tree with
// awkward names and sizes, the host's scripted dialog answers, and waits for
// both ends of a transfer to finish.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "foundation/fs/path.h"
#include "foundation/testing/eventually.h"
#include "foundation/testing/fs_test_util.h"
#include "ft_engine/engine_entry.h"
#include "ft_session/testing/ft_fixture.h"

namespace ft_engine_test {

using ft_test::json;
using tarq_test::eventually;

inline std::string random_bytes(std::size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(gen());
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

// The transfer nodes ("run.id_<n>") of a side, with their state.
inline std::vector<std::string> run_nodes(const ft_test::side& s) {
    std::vector<std::string> nodes;
    for (const auto& [key, value] : s.host->tree().values()) {
        const std::string prefix = "file_transfer.run.id_";
        if (key.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string node = key.substr(0, key.find('.', prefix.size()));
        if (nodes.empty() || nodes.back() != node) nodes.push_back(node);
    }
    return nodes;
}

inline std::string run_text(const ft_test::side& s, const std::string& key) {
    const auto nodes = run_nodes(s);
    return nodes.empty() ? "<none>" : s.text(nodes.back() + "." + key);
}

inline void answer(ft_test::side& s, const std::string& request, const std::string& reply) {
    s.host->tree().on_request(
        "file_transfer." + request,
        [reply](const zarnjson::element&, host::pending_reply r) { r.value(json(reply)); });
}

// Two linked sessions; the client receives into dest.
class two_hosts {
  public:
    explicit two_hosts(const std::string& dest, bool zip = true) {
        auto op = ft_test::side_options(false), cl = ft_test::side_options(true);
        cl.initial_state.emplace_back("file_transfer.destination", json('"' + dest + '"'));
        op.initial_state.emplace_back("file_transfer.destination", json('"' + dest + '"'));
        c = std::make_unique<ft_test::connection>(op, cl);
        for (ft_test::side* s : {&c->op, &c->client}) {
            answer(*s, "show_transfer", R"({"action":"save"})");
            answer(*s, "transfer_done", "{}");
            answer(*s, "transfer_done_saved_", R"("")");
            answer(*s, "transfer_completed_notify", R"("")");
            if (!zip) s->session().caps.zip = false;
        }
    }

    // The audit history publishes its count a moment after a burst of
    // records; the stand-in host's nodes must not go before that.
    ~two_hosts() {
        for (ft_test::side* s : {&c->op, &c->client}) {
            EXPECT_TRUE(eventually(
                [&] {
                    std::size_t kept = 0;
                    for (const auto& r : s->host->audit_records()->records())
                        if (r.level == 2) ++kept;
                    return kept == 0 ||
                           s->text("file_transfer.audit.count") == std::to_string(kept);
                },
                tarq_test::hang_wait));
        }
    }

    tarq::refc_obj<ft::transfer_session> op_session() { return &c->op.session(); }

    // Sends the paths from the operator to the client.
    void send(const std::vector<std::string>& paths) {
        ft_impl::start_send(op_session(),
                            {.ask = false, .type = ft_impl::plain_transfer, .files = paths});
    }

    // Both ends done and the sender told that the files were saved.
    bool wait_done() {
        return eventually(
            [&] {
                return run_text(c->op, "status") == "done" &&
                       run_text(c->client, "status") == "done" &&
                       run_text(c->op, "remote") != "<none>";
            },
            tarq_test::hang_wait);
    }

    ft_test::plugin_host h;
    std::unique_ptr<ft_test::connection> c;
};

} // namespace ft_engine_test
