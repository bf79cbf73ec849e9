#include "desktop_plugin/input/direct_keys.h"

#include "desktop_plugin/flags.h"
#include "desktop_plugin/input/qt_keys.h"
#include "foundation/base/exception.h"
#include "foundation/log/log.h"
#include "foundation/text/strings.h"

namespace vask_impl {

namespace {

constexpr tarq::log_ctx proxy_log("input_proxy");

// Letter keysyms in lower case: Qt names a letter key by its upper-case
// code, while a setting may name either case.
uint64_t fold_letter(uint64_t key) {
    const bool ascii_upper = key >= 'A' && key <= 'Z';
    const bool latin1_upper = key >= 0xC0 && key <= 0xDE && key != 0xD7;
    return ascii_upper || latin1_upper ? key + 0x20 : key;
}

} // namespace

void direct_keys::parse(const std::string& text) {
    list_.clear();
    if (text.empty()) return;
    TARQ_LOG(proxy_log, "checking direct keys: %1%", text);
    for (std::string_view piece : tarq::split_any_keep_empty(text, ",;\r\n")) {
        combination c;
        bool valid = true;
        for (std::string_view raw : tarq::split_keep_empty(piece, '+')) {
            const std::string token(tarq::trim_view(raw));
            if (token.empty()) continue;
            try {
                const uint64_t key = parse_vk(token);
                if (c.main == 0)
                    c.main = key;
                else
                    c.others.push_back(key);
            } catch (const tarq::exception&) {
                valid = false;
                TARQ_LOG(proxy_log, "invalid seq: %1%", token);
            }
        }
        if (c.main != 0 && (valid || !desktop::flags::direct_keys.enabled()))
            list_.push_back(std::move(c));
    }
}

bool direct_keys::match(uint32_t key, vk_down& down) const {
    for (const combination& c : list_) {
        if (fold_letter(c.main) != fold_letter(key)) continue;
        bool all = true;
        for (uint64_t other : c.others)
            all &= down(static_cast<uint32_t>(other)); // every key is asked
        if (all) return true;
    }
    return false;
}

} // namespace vask_impl
