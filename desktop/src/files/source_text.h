#pragma once
// Source text: which bytes count as text, how they are decoded, and how the
// decoded text is cut to a byte budget. Shared by the text read and the
// text and regex searches.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zarim {

// Only the first this many bytes are probed for a zero byte (UTF-8 text).
inline constexpr std::size_t kBinaryProbeWindowBytes = 8192;

struct DecodedSourceText {
  std::string text;      // UTF-8, never starts with a byte-order mark
  std::string encoding;  // "utf-8", "utf-16le" or "utf-16be"

  bool operator==(const DecodedSourceText&) const = default;
};

// UTF-16 when the bytes start with a byte-order mark (FF FE little-endian,
// FE FF big-endian: an odd length or an unpaired surrogate refuses it);
// otherwise a zero byte in the probe window refuses the bytes, a leading
// EF BB BF is dropped and the rest must be valid UTF-8. nullopt when the bytes
// are not text.
std::optional<DecodedSourceText> decode_source_text(std::string_view bytes);

// The same decision without copying UTF-8 text: `text` views `bytes` (after
// any byte-order mark), or `scratch` when the bytes were UTF-16.
struct SourceTextView {
  std::string_view text;
  std::string_view encoding;
  bool ascii = false;  // every byte of `text` below 0x80 (known for UTF-8 bytes only)
};
std::optional<SourceTextView> decode_source_text_view(std::string_view bytes,
                                                      std::string& scratch);

struct TruncatedText {
  std::string_view text;
  bool truncated = false;
};

// The longest prefix of at most `max_bytes` that does not end inside a
// character: the cut moves backwards over UTF-8 continuation bytes. The
// result views `text`.
TruncatedText truncate_utf8(std::string_view text, std::size_t max_bytes);

}  // namespace zarim
