#pragma once
// Semantic versions (SemVer 2.0.0): parsing, precedence and the text form
// the update replies use.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarim {

struct Semver {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers
  std::vector<std::string> build;        // dot-separated identifiers

  // Precedence: build metadata does not count.
  std::strong_ordering operator<=>(const Semver& other) const;
  bool operator==(const Semver& other) const { return (*this <=> other) == 0; }
};

// Strict SemVer 2.0.0; nullopt for anything else.
std::optional<Semver> parse_semver(std::string_view text);

// major.minor.patch, then "-" and the pre-release and "+" and the build
// identifiers when present.
std::string format_semver(const Semver& version);

}  // namespace zarim
