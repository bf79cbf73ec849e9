// desktop::sink: one stream's runner as the desktop socket sees it (the
// stream runner of a shared stream, the view runner of a viewed one).
#pragma once

#include <map>
#include <string>

#include "codec/common/transport.h"

namespace desktop {

class sink : public vask::sink_i {
  public:
    using options_map = std::map<std::string, std::string>;

    // Where a viewer reloads its shortcut settings from.
    class settings_ifc {
      public:
        virtual std::string get(const std::string& key) = 0;

      protected:
        ~settings_ifc() = default;
    };

    ~sink() override = default;
    // The stream's current options.
    virtual void update_options(options_map& out) = 0;
    // A named control call.
    virtual std::string ioctl(const std::string& name, const std::string& value) = 0;
    // Runs once the stream is in the socket's stream map.
    virtual void start() = 0;
    virtual void configure(const std::string& /*name*/, settings_ifc& /*settings*/) {}

    // Filled by whoever creates the runner.
    options_map options;
};

} // namespace desktop
