// Stored flag values in the configuration store: one text per flag key under
// a path ("Pelmora\flags"); only the exact text "true" is on.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "foundation/flag/item_api.h"

namespace flag {

class reg_storage final : public item_storage_api {
  public:
    // Loads every value under the path once; later changes by other
    // processes are not seen.
    reg_storage(const std::string& path, bool system_scope);

    void write(const std::string& key, item_api* item) override;
    int32_t read(const std::string& key) override;

  private:
    std::string path_;
    uint32_t scope_;
    std::map<std::string, std::string> cache_;
};

// Gives the local registry its stored values from the configuration store
// (system scope). Without this it starts with nothing stored.
void use_stored_values();

} // namespace flag
