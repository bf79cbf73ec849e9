/*
 * Finds and replaces in place, resuming behind each insertion, so turning "a" into "aa" still
 * ends.
 */
#include "foundation/text/text_replace.h"

namespace tarq {

bool replace_all(std::string& text, std::string_view what, std::string_view with) {
    // An empty text is found at every position, so the loop would never finish.
    if (what.empty()) return false;
    bool replaced = false;
    for (std::size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
        replaced = true;
    }
    return replaced;
}

} // namespace tarq
