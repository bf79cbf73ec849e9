/*
 * Takes audit records through the plug-in interface, copies their strings into owned storage and
 * hands them back to the host as structures or printable lines. One mutex guards both the stored
 * records and the bare counter, so recording and reading may happen on different threads. The
 * object lives by its reference count.
 */
#include "host/audit_sink.h"

namespace host {

void audit_sink::release() {
    // fetch_sub returns the value before the decrement, so 1 marks the last reference. The count
    // starts at 0, so an owner has to call add_ref before its release can delete.
    if (refs_.fetch_sub(1) == 1) delete this;
}

void audit_sink::record(int32_t level, const plugin_abi::abi_string_ops* category_ops,
                        const void* category, const plugin_abi::abi_string_ops* text_ops,
                        const void* text, const plugin_abi::abi_pair_list_ops* pairs_ops,
                        const void* pairs, const plugin_abi::abi_string_out_ops* reply_ops,
                        void* reply) {
    if (count_only_) {
        {
            std::lock_guard<std::mutex> g(lock_);
            ++counted_;
        }
        if (reply_ops && reply) reply_ops->assign(reply, "", 0);
        return;
    }
    // The strings are copied through the caller's function tables before lock_ is taken, so those
    // calls never run under it.
    record_t r{level,
               tarq_abi::copy_to_string(category_ops, category),
               tarq_abi::copy_to_string(text_ops, text),
               {}};
    const std::size_t n = pairs_ops ? pairs_ops->count(pairs) : 0;
    for (std::size_t i = 0; i < n; ++i) {
        tarq_abi::string_pair key{}, value{};
        pairs_ops->pair(pairs, i, &key, &value);
        r.pairs.emplace_back(tarq_abi::copy_to_string(key), tarq_abi::copy_to_string(value));
    }
    {
        std::lock_guard<std::mutex> g(lock_);
        records_.push(std::move(r));
    }
    if (reply_ops && reply) reply_ops->assign(reply, "", 0);
}

std::vector<audit_sink::record_t> audit_sink::records() const {
    std::lock_guard<std::mutex> g(lock_);
    return records_.entries();
}

std::size_t audit_sink::count() const {
    std::lock_guard<std::mutex> g(lock_);
    // One term is always 0: counting only never pushes, and storing never raises counted_.
    return counted_ + records_.count();
}

std::string audit_line(const audit_sink::record_t& r) {
    std::string fields;
    for (const auto& [key, value] : r.pairs)
        fields += key + "=" + value + ";";
    // Level 2, category io, text x and pairs a=1, b=2 give: 2 io "x" a=1;b=2;
    return std::to_string(r.level) + " " + r.category + " \"" + r.text + "\" " + fields;
}

} // namespace host
