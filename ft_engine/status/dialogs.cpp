// The helpers of the host dialogs, and the replace-or-save question of a
// folder move into place.
#include "ft_engine/status/dialogs.h"
#include "foundation/abi/plugin.h"
#include "foundation/json/zarnjson.h"
#include "foundation/log/log.h"
#include "ft_engine/engine_host.h"
#include "ft_engine/files/file.h"
#include "ft_engine/files/move_ops.h"
#include "ft_engine/files/path_ops.h"

namespace ft_impl {

zarnjson::element text_element(const std::string& text) {
    zarnjson::element e;
    e.make_string() = text;
    return e;
}

// Accepts both reply forms, a bare "yes" or an object {"action": "yes"}. A reply that failed or is
// not finished gives an empty string, so callers need no status check before calling.
std::string answer_text(const tarq::fut<zarnjson::element>& reply) {
    if (reply.status() != tarq::fut_done) return {};
    const zarnjson::element& e = reply.get();
    std::string text;
    if (e.get_string(text)) return text;
    return e.get_string_at("action", "");
}

zarnjson::element string_fields(std::initializer_list<std::pair<const char*, std::string>> fields) {
    zarnjson::element e;
    auto& o = e.make_object();
    for (const auto& [name, value] : fields)
        o[name] = text_element(value);
    return e;
}

// Returns 1 for yes, 2 for no and 0 for everything else. An unknown answer in a finished reply is
// logged too, while a failed request gives 0 silently.
int conflict_answer(const tarq::fut<zarnjson::element>& reply) {
    const std::string action = answer_text(reply);
    if (action == "yes") return 1;
    if (action == "no") return 2;
    if (action != "cancel" && reply.status() == tarq::fut_done)
        TARQ_LOG(tarq::log_ctx("ft_main"), "invalid response");
    return 0;
}

} // namespace ft_impl

// ---- replace or save --------------------------------------------------------------------

namespace ft_misc {

namespace {
constexpr tarq::log_ctx misc_log("ft_misc");

} // namespace

// True means the source was moved. False covers both a pair of folders left for merging and a
// cancel. new_name is written only when the source is saved under another name, so the caller's
// value otherwise stays.
bool ask_replace_or_save(mover& m, const ft::at_path& source, const ft::at_path& target,
                         std::string& new_name) {
    if (!target.exists()) {
        source.move_to(target);
        return true;
    }
    // Not moved: the folder move merges the two folders.
    if (source.is_real_folder() && target.is_real_folder()) return false;
    // mover::ask stands for no standing answer; any other value settles this conflict without a
    // dialog.
    int32_t choice = m.remembered;
    if (choice == mover::ask) {
        zarnjson::element fields = ft_impl::string_fields(
            {{"text", "File \"<_arg _T=\"file_name\">%1</_arg>\" already exists.</br>Do you want "
                      "to Replace existing file or Save with new file name ?"},
             {"file_name", target.path},
             {"checkbox", "Do this for all conflicts"},
             {"expecting", "replace|save|cancel"},
             {"transfer_id", m.transfer_number}});
        auto reply = plugin::state::request(m.session->plugin_node(), "retry_file_move", fields, 1);
        try {
            reply.wait(-1, false);
        } catch (const tarq::exception&) {
            // A failed request counts as no answer: cancel.
        }
        const std::string action = ft_impl::answer_text(reply);
        // No answer counts as cancel, and an unrecognised one falls through to save, which leaves
        // the existing file in place.
        choice = action == "cancel" || action.empty() ? mover::cancel
                 : action == "replace"                ? mover::replace
                                                      : mover::save;
        // A ticked box stores a cancel as well, so later conflicts of the same mover are then
        // cancelled without a question.
        if (reply.status() == tarq::fut_done && reply.get().get_string_at("checkbox", "") == "true")
            m.remembered = choice;
    }
    if (choice == mover::cancel) return false;
    // The answer may have taken long: the folders are still the ones entered.
    if (choice == mover::replace) {
        // A failed removal is only logged and the move is still tried; an exception from the move
        // itself goes to the caller.
        try {
            ft::file::remove_if_unlocked(target);
        } catch (const tarq::exception& e) {
            TARQ_LOG(misc_log, "failed to delete file: %1%", e.what());
        }
        source.move_to(target);
        return true;
    }
    // The new name is derived from the source's name, not the target's, and is placed beside the
    // target. It is set before the move, so it is already filled in if the move throws.
    new_name = unique_name_in(target.sibling(source.name), 0);
    source.move_to(target.sibling(new_name));
    return true;
}

} // namespace ft_misc
