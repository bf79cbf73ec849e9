// The application and key filters of a shared stream, read from the named
// filter texts "filter_apps" and "filter_keys" (JSON). This platform has no
// filter texts, so both filters keep their defaults; the grammar still holds
// for any text the reader yields.
#pragma once

#include <string>
#include <vector>

#include "codec/server/encoder_settings.h"

namespace zarnjson {
class element;
}

namespace desktop::filter_rules {

enum rule_kind : int32_t {
    rule_allow = 0,
    rule_deny = 1,
    rule_and = 2,
    rule_or = 3,
    rule_check = 4
};

// The platform's filter text of that name parsed into out; true for an array.
bool read_filter(const std::string& name, zarnjson::element& out);
// The same for a given text; a parse failure leaves out as the parser left it.
bool read_filter_text(const std::string& name, std::string text, zarnjson::element& out);
// One rule (recursively) from element; true when a rule was made.
bool parse_filter_rules(const zarnjson::element& element, vask::filter_rule& rule);
// The key filter entries of an array; entries without a key are dropped.
void read_key_filters(const zarnjson::element& list, std::vector<vask::key_filter_rule>& out);

} // namespace desktop::filter_rules
