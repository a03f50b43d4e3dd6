#pragma once
// The single-pass writer of the contract's JSON. Both programs hash what this
// writer produces (the result digest and the runner's operation digests), so
// its bytes are fixed exactly:
//   - no whitespace anywhere; members in declaration order, none omitted; an
//     absent optional is null;
//   - a tagged union is one object with "kind" first; a message is
//     {"type":...,"payload":{...}};
//   - strings escape only '"', '\\', the short forms \b \t \n \f \r and every
//     other byte below 0x20 as \u00xx (lower-case hex); '/', 0x7F and non-ASCII
//     are copied as they are;
//   - integers in plain decimal, u64 in full; a 32-byte value is an array of
//     32 integers.
// A writer fails only for a record no reader could hold: a text that is not
// valid UTF-8 or an enumeration value outside its names. Callers report that
// as BROWSER_SERIALIZATION_FAILED.

#include <optional>
#include <string>

#include "desktop/src/lib/secret_buffer.h"
#include "native/browser_link/contract_records.h"

namespace zarim::browser_link {

// Append to `out` (which may hold earlier bytes); false on failure, after which
// `out` holds an unspecified prefix and must be discarded.
bool append_message_json(SecretBytes& out, const Message& message);
bool append_command_envelope_json(SecretBytes& out, const BrowserCommandEnvelope& envelope);
bool append_safe_result_json(SecretBytes& out, const BrowserSafeResult& result);
bool append_screenshot_metadata_json(SecretBytes& out, const ScreenshotBinaryMetadata& metadata);

// The same as whole texts; nullopt on failure.
std::optional<std::string> write_message_json(const Message& message);
std::optional<std::string> write_command_envelope_json(const BrowserCommandEnvelope& envelope);
std::optional<std::string> write_safe_result_json(const BrowserSafeResult& result);
std::optional<std::string> write_screenshot_metadata_json(const ScreenshotBinaryMetadata& metadata);

}  // namespace zarim::browser_link
