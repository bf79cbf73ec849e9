/*
 * Turns JSON filter text into an application rule tree and a list of key entries. Text is first
 * parsed into an element; parse_filter_rules then walks it recursively, lists and objects calling
 * back into it, while read_key_filters reads a flat array. Input that does not fit is left out
 * where it stands, so one bad entry does not discard its siblings.
 */
#include "desktop_plugin/stream/filter_rules.h"

#include "foundation/json/zarnjson.h"
#include "foundation/log/log.h"
#include "foundation/text/text_replace.h"

namespace desktop::filter_rules {

namespace {

using zarnjson::element;

constexpr tarq::log_ctx runner_log("stream_runner");

// The platform's filter texts; none here.
std::string platform_filter_text(const std::string&) {
    return {};
}

// Succeeds even when no child could be made, so an empty list still gives a rule without children.
// For example, [{"return":"deny"}, 5] read as a bare array becomes an "and" rule with one deny
// child, because 5 makes no rule.
bool parse_list(const element::array_t& items, vask::filter_rule& rule, int32_t kind) {
    for (const element& item : items) {
        vask::filter_rule child;
        if (parse_filter_rules(item, child)) rule.children.push_back(std::move(child));
    }
    rule.kind = kind;
    return true;
}

bool text_member(const element& object, const char* name, std::string& out) {
    const element* m = object.find(name);
    return m && m->get_string(out);
}

// The first matching member decides, in the order "and", "or", "return", "check", and the rest are
// ignored: an object with both an "or" array and a "return" is an "or" rule. An "and" that is not
// an array rejects the object without trying "or".
bool parse_object(const element& e, vask::filter_rule& rule) {
    for (const auto& [name, kind] : {std::pair{"and", rule_and}, std::pair{"or", rule_or}}) {
        const element* m = e.find(name);
        if (!m) continue;
        if (const auto* items = m->array_items()) return parse_list(*items, rule, kind);
        TARQ_LOG(runner_log, "not array on %1%", name);
        return false;
    }
    std::string text;
    if (text_member(e, "return", text)) {
        if (text == "allow" || text == "deny") {
            rule.kind = text == "allow" ? rule_allow : rule_deny;
            return true;
        }
        TARQ_LOG(runner_log, "invalid return: %1%", text);
        return false;
    }
    if (text_member(e, "check", text)) {
        rule.kind = rule_check;
        rule.check = vask::app_filter_kind_from_string(text);
        std::string value;
        // A check without a text value is still a rule; it carries an empty value.
        rule.value = text_member(e, "value", value) ? value : std::string();
        return true;
    }
    TARQ_LOG(runner_log, "invalid object");
    return false;
}

// A missing member and one that is not a number both read as 0, which read_key_filters takes as no
// key or no switch.
int64_t number_member(const element& object, const char* name) {
    int64_t v = 0;
    const element* m = object.find(name);
    if (!m || !m->get_number(v)) return 0;
    return v;
}

} // namespace

bool read_filter(const std::string& name, element& out) {
    TARQ_LOG(runner_log, "filters: %1% not supported", name);
    return read_filter_text(name, platform_filter_text(name), out);
}

bool read_filter_text(const std::string& name, std::string text, element& out) {
    // A doubled backslash reaches the parser as one escaped backslash.
    tarq::replace_all(text, "\\\\", "\\u005c");
    // Clears what the caller's element held before, so empty text yields false and not the result
    // of an earlier read.
    out.reset();
    // No text is no filter, rather than a filter that does not parse.
    if (!text.empty()) {
        try {
            out.parse(text);
        } catch (...) {
            tarq::log_dropped("stream_runner", "a filter that does not parse filters nothing");
        }
    }
    TARQ_LOG(runner_log, "%2%: %1%", out.to_string(), name);
    // The answer depends on the type and not on whether parsing worked: a lone {"return":"deny"}
    // parses but gives false.
    return out.array_items() != nullptr;
}

// A bare array stands for "and" at any depth. Anything that is neither array nor object makes no
// rule.
bool parse_filter_rules(const element& e, vask::filter_rule& rule) {
    if (const auto* items = e.array_items()) return parse_list(*items, rule, rule_and);
    if (e.object_members()) return parse_object(e, rule);
    return false;
}

void read_key_filters(const element& list, std::vector<vask::key_filter_rule>& out) {
    const auto* items = list.array_items();
    if (!items) return;
    for (const element& item : *items) {
        vask::key_filter_rule entry;
        // The zero test follows the narrowing to 32 bits, so 4294967296 is dropped just like a
        // missing key.
        entry.key = static_cast<uint32_t>(number_member(item, "key"));
        if (entry.key == 0) continue;
        // Codes become map keys, so duplicates collapse and zeros are skipped:
        // {"key":65,"down":[17,17,0],"switch":1} gives key 65 with the single code 17 and
        // switch_app set. An entry without "down" is kept.
        if (const element* down = item.find("down"); down && down->array_items())
            for (const element& code : *down->array_items()) {
                int64_t v = 0;
                if (code.get_number(v) && v != 0) entry.down[static_cast<int32_t>(v)] = 1;
            }
        entry.switch_app = number_member(item, "switch") != 0;
        out.push_back(std::move(entry));
    }
}

} // namespace desktop::filter_rules
