#pragma once
// Name and text rules of instruction packages and the whole-package check.
// Every failure is skill_package_invalid with one fixed message and no details.

#include <cstddef>
#include <string_view>

#include "desktop/src/lib/result.h"
#include "desktop/src/skills/package_records.h"

namespace zarim {

inline constexpr std::size_t kMaxPackageFileBytes = 16384;
inline constexpr std::size_t kMaxPackageBytes = 262144;
inline constexpr std::size_t kMaxPackageDirectoryEntries = 128;
inline constexpr std::size_t kMaxPackageDirectoryDepth = 6;
inline constexpr std::size_t kMaxPackageFiles = 49;  // plugin.json included

inline constexpr std::string_view kSkillPackageInvalid = "skill_package_invalid";
inline constexpr std::string_view kInvalidPackageData = "Invalid instruction-package data.";

// 1-64 bytes of [a-z0-9-], starting with a letter, not a reserved device name.
bool is_portable_slug(std::string_view text);
// CON, PRN, AUX, NUL, COM1-9, LPT1-9 before the first ".", any ASCII case;
// the number parses as an unsigned byte ("+" and leading zeros allowed).
bool is_reserved_device_name(std::string_view text);
// At most `bound` bytes, not blank, no control characters (tab, line feed
// and carriage return allowed when multi-line), no bidirectional controls,
// no high-confidence secret.
bool is_safe_text(std::string_view text, std::size_t bound, bool multi_line);
// MAJOR.MINOR.PATCH, each "0" or a number below 2^32 without leading zeros.
bool is_stable_semver(std::string_view text);
// A relative path of 1-6 portable parts ending in ".md" or ".txt".
bool is_package_file_path(std::string_view text);
bool ascii_eq_ignore_case(std::string_view a, std::string_view b);

ApiError package_invalid(std::string_view message);

// Every manifest and file rule against the snapshot, in a fixed order: the
// first failing rule decides the message.
Status validate_package_manifest(const Snapshot& snapshot);

}  // namespace zarim
