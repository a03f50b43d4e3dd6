#pragma once
// The strict reader of the contract's JSON. It accepts more layout than the
// writer produces (blanks around the value, members in any order) but never a
// wrong shape:
//   - exactly one JSON value, nested at most 128 deep (the shared parser's
//     bound), nothing after it but blanks;
//   - a message holds "type" and "payload" once each, in either order; other
//     top-level members are skipped;
//   - every other record refuses undeclared and repeated members and requires
//     every non-optional member; an optional member may be null or missing.
//     Two exceptions skip undeclared members: the loopback origin, and the
//     commands without members (status, snapshot, screenshot, stop);
//   - a tagged union has "kind" exactly once, anywhere in the object;
//   - integers are non-negative JSON integers within the member's width;
//     32-byte values are arrays of exactly 32 integers 0..255; enumeration and
//     variant names match exactly;
//   - texts are valid UTF-8 with valid escapes and no raw control characters.
// None of the other forms some readers take (records as arrays, enumerations
// as objects, variants by number) is accepted. A refused text yields nothing:
// the caller learns only that it was refused.

#include <optional>
#include <string_view>

#include "native/browser_link/contract_records.h"

namespace zarim::browser_link {

std::optional<Message> read_message_json(std::string_view bytes);
std::optional<ScreenshotBinaryMetadata> read_screenshot_metadata_json(std::string_view bytes);

}  // namespace zarim::browser_link
