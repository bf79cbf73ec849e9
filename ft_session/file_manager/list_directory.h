// The "list" command: the entries of one folder of this machine as JSON
// (kind, name, size, modification time), sorted and paged as the caller asks.
// Folders are read one level deep into a file_node tree first.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "foundation/json/zarnjson.h"

namespace ft_common {
class v4_ifc;
}

namespace ft_file {

struct file_node {
    enum kind_t { empty, file, folder };

    std::map<std::string, file_node> children; // by the name the folder returned
    kind_t kind = empty;
    int64_t size = 0, mtime = 0;
    int32_t i = 0, oi = 0; // never set on this side
    std::string name, path;
};

using node_less = bool (*)(const file_node*, const file_node*);

struct list_context {
    int64_t offset = 0, count = -1;
    node_less less = nullptr; // null: name order
};

zarnjson::element list_directory(ft_common::v4_ifc& service, const zarnjson::element& argument,
                                 bool permitted);
// Reads one folder into an empty node; an entry that cannot be examined is
// taken from lstat, or left out when it is gone.
void list_children(file_node& node, const std::string& relative_path, std::string folder,
                   int depth);
// Emits node's children, paged by context; the number of children.
int64_t list_to_json(list_context& context, zarnjson::element& out, const file_node& node);
void file_2_js(const list_context& context, zarnjson::element& out, const file_node& node);

// The comparator for the "s" and "a" members; null for name order.
node_less choose_order(const std::string& key, bool ascending);

} // namespace ft_file
