// vask_impl::direct_keys: key combinations that the Qt proxy sends as
// keysyms even when the key types a character, so that shortcuts such as
// Ctrl+Alt+A reach the remote desktop as keys.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vask_impl {

class direct_keys {
  public:
    // Answers whether a key is down now.
    class vk_down {
      public:
        virtual bool operator()(uint32_t key) = 0;

      protected:
        ~vk_down() = default;
    };

    struct combination {
        uint64_t main = 0;
        std::vector<uint64_t> others;

        friend bool operator==(const combination&, const combination&) = default;
    };

    // Replaces the list: combinations apart at ",;\r\n", keys apart at "+",
    // each key parse_vk's form. A combination with a bad key is dropped.
    void parse(const std::string& text);
    // The first combination whose main key is key and whose other keys are all down.
    bool match(uint32_t key, vk_down& down) const;

    const std::vector<combination>& list() const { return list_; }

  private:
    std::vector<combination> list_;
};

} // namespace vask_impl
