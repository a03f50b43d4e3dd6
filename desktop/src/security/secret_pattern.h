#pragma once
// Detection and redaction of high-confidence secrets: private-key blocks,
// provider API keys and tokens, JSON Web Tokens and HTTP bearer values. One
// fixed pattern, compiled once per process and shared by every thread.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zarim {

// Whether `data`, read as UTF-8 with each invalid sequence replaced by U+FFFD,
// holds a secret anywhere. Never fails: should the engine give up (a match
// limit), the answer is true.
bool contains_secret(std::string_view data);
bool contains_secret(std::span<const std::uint8_t> data);

// A copy of `text` with every secret replaced by "[REDACTED]"; matches never
// overlap and the text between them is copied unchanged. Never fails: should
// the engine give up, everything from where that search began to the end is
// replaced by one "[REDACTED]". Text that is not valid UTF-8 is first read
// with each invalid sequence replaced by U+FFFD.
std::string redact_secrets(std::string_view text);

// Compiles the pattern; both operations call it before their first use, and
// only the first call in the process compiles. A pattern that did not compile
// would be a programming error: the process stops.
void compile_secret_regex();

}  // namespace zarim
