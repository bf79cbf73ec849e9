/*
 * Decodes the plug-in's descriptor packet into a JSON tree and compares that tree, as text, with
 * the one parsed from a fixture file, then checks the packet's size, its leaf types and the
 * release date.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "desktop_plugin/plugin/descriptor.h"
#include "foundation/io/netbuf.h"
#include "foundation/json/zarnjson.h"

namespace {

// Recurses through arrays and objects. An empty container passes, while one number, boolean or
// null at any depth makes the whole result false.
bool all_leaves_are_strings(const zarnjson::element& e) {
    if (const auto* items = e.array_items()) {
        for (const auto& i : *items)
            if (!all_leaves_are_strings(i)) return false;
        return true;
    }
    if (const auto* members = e.object_members()) {
        for (const auto& [key, value] : *members)
            if (!all_leaves_are_strings(value)) return false;
        return true;
    }
    return e.kind() == zarnjson::kind_string;
}

TEST(Descriptor, PacketDecodesToTheFixtureTree) {
    uint32_t length = 0;
    const uint8_t* bytes = desktop::descriptor(&length);
    ASSERT_GT(length, 2000u);
    ASSERT_LT(length, 3072u);
    EXPECT_EQ(desktop::descriptor(nullptr), bytes); // built once

    netbuf packet;
    packet.append_bytes(bytes, length);
    zarnjson::element tree;
    tree.pop(packet);
    EXPECT_EQ(packet.size(), 0u); // exactly the reported length

    std::ifstream f(DESCRIPTOR_FIXTURE);
    std::stringstream s;
    s << f.rdbuf();
    zarnjson::element want;
    want.parse(s.str());
    // Both trees are printed by the same to_string, so the spacing of the fixture file plays no
    // part.
    EXPECT_EQ(tree.to_string(), want.to_string());
    EXPECT_TRUE(all_leaves_are_strings(tree));
    EXPECT_STREQ(plugin::release_date(), "2024-10-02");
}

} // namespace
