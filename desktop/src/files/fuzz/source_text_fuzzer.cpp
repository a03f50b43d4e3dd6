// libFuzzer target: source-text decoding and cutting. The first two bytes
// choose the cut limit.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/src/files/source_text.h"
#include "desktop/src/lib/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // High byte first, so 1 and 2 give 258; the limit runs from 0 to 65535.
  const std::size_t limit = std::size_t{data[0]} << 8 | data[1];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);
  auto decoded = zarim::decode_source_text(bytes);
  if (!decoded) return 0;
  if (!zarim::is_valid_utf8(decoded->text)) std::abort();
  const zarim::TruncatedText cut = zarim::truncate_utf8(decoded->text, limit);
  if (cut.text.size() > limit && cut.truncated) std::abort();
  // The flag must be set exactly when the text is longer than the limit.
  if (cut.truncated != (decoded->text.size() > limit)) std::abort();
  // What is kept must be an unchanged beginning of the text.
  if (decoded->text.compare(0, cut.text.size(), cut.text) != 0) std::abort();
  // Fails if the cut falls inside a multi-byte character.
  if (!zarim::is_valid_utf8(cut.text)) std::abort();
  return 0;
}
