#pragma once
// Reading one input line of the driver, apart from acting on it: the line's
// own faults, a script line, or a call as the shell would deliver it.

#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/lib/json.h"

namespace zarim {

struct DriverLine {
  enum class Kind { kError, kScript, kCall };
  Kind kind = Kind::kError;
  std::string error;  // kError: the reason of {"driverError": …}
  Json script;        // kScript: the "script" object
  std::string cmd;    // kCall
  Json args;          // kCall: null when the line has none
  // kCall: set when part of the arguments was nested beyond the reading
  // bound; the call's rejection once the permission list allows it.
  std::optional<std::string> args_refusal;
  // kCall: "pageGone": true, the page that asked is taken to have been
  // reloaded before the answer came: the answer reaches no page.
  bool page_gone = false;
};

// Values are moved out of the parsed line, never copied.
DriverLine read_driver_line(std::string_view line);

}  // namespace zarim
