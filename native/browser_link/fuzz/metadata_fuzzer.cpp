// libFuzzer target: the screenshot metadata reader, and the transfer check
// over the metadata it accepts.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "native/browser_link/contract_json_reader.h"
#include "native/browser_link/contract_json_writer.h"
#include "native/browser_link/frame_io.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zarim::browser_link;
  const auto metadata =
      read_screenshot_metadata_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!metadata) return 0;
  const auto json = write_screenshot_metadata_json(*metadata);
  if (!json || read_screenshot_metadata_json(*json) != metadata) std::abort();
  (void)check_screenshot_transfer(*metadata, std::span(data, size));
  return 0;
}
