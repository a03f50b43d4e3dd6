// libFuzzer target: parse_redaction_rects on arbitrary bytes, the answer of a hostile page.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "native/zarim-browser-runner/src/page/page_answers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zarim::runner::parse_redaction_rects(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
