/*
 * Builds the descriptor as a JSON tree from dotted paths and serialises it once into bytes that
 * live as long as the library. descriptor_tree makes a new tree on each call, while get_descriptor
 * keeps only the packet form, so changes to a returned tree do not reach the host.
 */
#include "ft_session/plugin/descriptor.h"

#include <string>

#include "foundation/io/netbuf.h"
#include "foundation/json/zarnjson.h"

namespace ft {

namespace {

using zarnjson::element;

// Each dot opens a nested object, so "info.name" becomes member "name" of "info". Values are
// stored as strings, including "true" and "false".
void put(element& tree, const char* path, const char* text) {
    tree.at_path(path).make_string() = text;
}

} // namespace

element descriptor_tree() {
    element d;
    put(d, "features_root", "pelmora_v2");
    put(d, "info.name", "file_transfer");
    put(d, "info.visible_name", "File Transfer");
    put(d, "info.version", "4.4.2332.46");
    put(d, "info.release", "2024-10-02");
    put(d, "info.interface", "126");
    put(d, "info.features_root", "pelmora_v2");
    put(d, "info.build", "fileferry linux x86_64");
    put(d, "settings.destination.type", "folder");
    put(d, "settings.destination.text", "Default destination folder for transferred files");
    put(d, "settings.destination.cmd.on", "connect");
    put(d, "settings.destination.cmd.key", "location");
    put(d, "settings.show_dialog_on_finish.type", "boolean");
    put(d, "settings.show_dialog_on_finish.text", "Show dialog after transfer(s) are completed");
    put(d, "settings.show_dialog_on_finish.default", "false");
    // Each permission carries the same three members: type, text and default.
    put(d, "features.list.type", "permission");
    put(d, "features.list.text", "File manager is enabled");
    put(d, "features.list.default", "true");
    put(d, "features.send.type", "permission");
    put(d, "features.send.text", "Sending files is enabled");
    put(d, "features.send.default", "true");
    put(d, "features.recv.type", "permission");
    put(d, "features.recv.text", "Receiving files is enabled");
    put(d, "features.recv.default", "true");
    return d;
}

const uint8_t* get_descriptor(uint32_t* length) {
    // Built once; the host may keep the pointer.
    static const std::string bytes = [] {
        netbuf packet;
        descriptor_tree().push(packet);
        return packet.to_string();
    }();
    // The packet form may hold zero bytes, so the length is needed to find its end; a null length
    // is skipped.
    if (length) *length = static_cast<uint32_t>(bytes.size());
    return reinterpret_cast<const uint8_t*>(bytes.data());
}

} // namespace ft
