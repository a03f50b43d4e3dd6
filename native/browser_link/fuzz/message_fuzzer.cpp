// libFuzzer target: the message reader. Whatever it accepts must be written
// back by the writer and read again to the same record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "native/browser_link/contract_json_reader.h"
#include "native/browser_link/contract_json_writer.h"
#include "native/browser_link/contract_validation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zarim::browser_link;
  const auto message = read_message_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!message) return 0;
  (void)validate_runner_message(*message, 1, "session-0123456789abcdef", 7);
  const auto json = write_message_json(*message);
  if (!json) std::abort();
  const auto again = read_message_json(*json);
  if (!again || !(*again == *message)) std::abort();
  if (write_message_json(*again) != json) std::abort();
  return 0;
}
