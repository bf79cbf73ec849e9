/*
 * Supplies the readable sentence for an audit record and the ids that group a command's records. A
 * record's type and state select a row of a fixed table, the sides are filled in, and the result
 * goes through the connection's translator. The table is constant and the id counter atomic, so
 * connections on different threads need no lock here.
 */
#include "ft_session/audit/audit.h"

#include <atomic>

#include "foundation/text/text_replace.h"
#include "ft_session/common/v4_impl.h"

namespace ft_audit {

namespace {

// The pair of type and state is the key. The first match is used, so a second row with the same
// pair would never be reached.
struct sentence {
    const char* type;
    const char* state;
    const char* text;
};

// A new command type or state needs a row here, or its records reach the host without a sentence.
constexpr sentence sentences[] = {
    {"list", "request", "[]The {{origin}} requested to view a directory."},
    {"list", "done", "[]The {{origin}} viewed a directory."},
    {"list", "refresh", "[]The {{origin}} refreshed a directory."},
    {"rm", "request", "[]The {{origin}} requested to delete a file/directory."},
    {"rm", "done", "[]The {{origin}} deleted a file/directory."},
    {"mv", "request", "[]The {{origin}} requested to rename a file/directory."},
    {"mv", "done", "[]The {{origin}} renamed a file/directory."},
    {"mkdir", "request", "[]The {{origin}} requested to create a directory."},
    {"mkdir", "done", "[]The {{origin}} created a directory."},
    {"permission", "request", "[]The {{origin}} requested permission to view files."},
    {"permission", "grant", "[]The {{origin}} granted permission to view files to the {{target}}."},
    {"permission", "deny", "[]The {{origin}} denied the {{target}} permission to view files."},
    {"permission", "revoke",
     "[]The {{origin}} revoked permission to view files from the {{target}}."},
    {"transfer", "request", "[]The {{origin}} requested a transfer."},
    {"transfer", "start", "[]Transfer has started."},
    {"transfer", "pause", "[]The {{origin}} paused a transfer."},
    {"transfer", "continue", "[]The {{origin}} resumed a transfer."},
    {"transfer", "cancel", "[]The {{origin}} cancelled a transfer."},
    {"transfer", "finish", "[]Transfer has finished."},
    {"transfer", "done", "[]Transfer is complete."},
    {"desktop_directory", "request", "[]{{origin}} requested information about desktop directory."},
    {"desktop_directory", "done", "[]{{origin}} received information about desktop directory."},
    {"drop_location", "request",
     "[]The {{origin}} requested information about the default transfer location."},
    {"drop_location", "done",
     "[]The {{origin}} received information about the default transfer location."},
    {"manager", "open", "[]The {{origin}} opened the File Manager."},
};

// A missing field reads as empty, the same as one left out for having no value.
std::string field(const std::map<std::string, std::string>& fields, const char* key) {
    auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
}

// Sides as the sentences name them: the operator's "desk" and the supported "client".
std::string side_word(const std::string& side) {
    // Anything but "desk" becomes "client", a missing side included.
    return side == "desk" ? "operator" : "client";
}

// Starts at 0 and is raised before use, so the first id is "id_1".
std::atomic<uint64_t> g_event_group{0};

} // namespace

std::string next_id() {
    return "id_" + std::to_string(++g_event_group);
}

// For example, type "mv", state "done" and origin "desk" give "[]The operator renamed a
// file/directory." to translate.
std::string event_text(ft_common::v4_ifc& services,
                       const std::map<std::string, std::string>& fields) {
    const std::string type = field(fields, "type"), state = field(fields, "state");
    for (const auto& row : sentences) {
        if (type != row.type || state != row.state) continue;
        std::string text = row.text;
        // The sides are filled in before translation, so the translator looks up whole sentences,
        // one for each side. Rows without a placeholder pass unchanged.
        tarq::replace_all(text, "{{origin}}", side_word(field(fields, "origin")));
        tarq::replace_all(text, "{{target}}", side_word(field(fields, "target")));
        return services.translate(text);
    }
    return "";
}

} // namespace ft_audit
