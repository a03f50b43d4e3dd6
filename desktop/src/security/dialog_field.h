#pragma once
// Untrusted values (paths, command lines, names, labels) as they may appear in
// a native dialog body: every control character made visible, at most 512
// characters, a longer value cut and marked with the digest of the whole.

#include <string>
#include <string_view>

namespace zarim {

inline constexpr std::size_t kDialogFieldMaxChars = 512;

// Walks the value by Unicode scalar values: U+0009, U+000A and U+000D become
// \t, \n and \r; every other character below U+0020 or from U+007F to U+009F
// becomes \u{<lowercase hex>}; everything else is kept. After 512 characters
// (an escape counts as one) the rest is dropped and
// "… [truncated; field SHA-256 <hex of all the value's bytes>]" appended.
// Never fails; an invalid UTF-8 sequence is shown as U+FFFD.
std::string render_dialog_field(std::string_view value);

}  // namespace zarim
