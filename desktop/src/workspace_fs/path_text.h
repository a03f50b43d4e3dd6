#pragma once
// Bytes from the filesystem shown as text: invalid UTF-8 sequences become
// U+FFFD (one per maximal invalid subpart).

#include <filesystem>
#include <string>
#include <string_view>

namespace zarim {

std::string utf8_lossy(std::string_view bytes);
std::string path_text(const std::filesystem::path& path);

// A name as the sensitive-path policy and the entry sort compare it: read as
// UTF-8 (lossy) and lowercased with the full Unicode mapping.
// Whether `inner` equals `outer` or lies below it, comparing whole
// components of two canonical paths (a trailing separator of `outer` aside).
bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

std::string case_folded_name(std::string_view bytes);

}  // namespace zarim
