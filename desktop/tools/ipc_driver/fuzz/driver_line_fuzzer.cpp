// libFuzzer target: the IPC driver's line reader over arbitrary bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/tools/ipc_driver/driver_line.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  zarim::DriverLine read = zarim::read_driver_line(line);
  switch (read.kind) {
    case zarim::DriverLine::Kind::kError:
      if (read.error.empty()) std::abort();
      break;
    case zarim::DriverLine::Kind::kScript:
      if (!read.script.is_object()) std::abort();
      break;
    case zarim::DriverLine::Kind::kCall:
      if (read.args_refusal && read.args_refusal->rfind("invalid args ", 0) != 0) std::abort();
      // A line is never read only in part: a NUL byte is never inside a call.
      if (line.find('\0') != std::string_view::npos) std::abort();
      (void)zarim::json_dump(read.args);
      break;
  }
  return 0;
}
