#pragma once
// Relative paths inside a workspace and the sensitive-path policy. Pure
// functions: nothing here touches the filesystem.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/lib/result.h"

namespace zarim {

inline constexpr std::size_t kMaxRelativePathBytes = 16000;

// A normalized relative path: zero or more normal components (never "", ".",
// ".." and never holding "/"). Components are bytes; those built from request
// text are UTF-8, those built from directory entries may not be. The empty
// path is the workspace root.
struct RelativePath {
  std::vector<std::string> components;

  bool empty() const { return components.empty(); }
  // The last component; empty for the root.
  std::string_view file_name() const;
  // Everything before the last component (the root for one component).
  RelativePath parent() const;
  // This path with one more component (a single name, not validated here).
  RelativePath join(std::string name) const;

  bool operator==(const RelativePath&) const = default;
};

// Trims Unicode white space, bounds the length (16000 bytes), refuses a NUL,
// absolute paths and every ".." or root component, drops "." components. The empty
// result is allowed only with `allow_empty`.
//   "invalid_relative_path"   "A relative path is required." / "Relative path is too long." /
//                             "Relative path must not contain a NUL character."
//   "absolute_path_rejected"  "Only paths relative to the opened workspace are accepted."
//   "path_traversal_rejected" "Path traversal and path prefixes are not allowed."
Result<RelativePath> validate_relative_path(std::string_view text, bool allow_empty);

// validate_relative_path(text, false), then "sensitive_path_rejected" when the
// result falls under the sensitive-path policy.
Result<RelativePath> validate_safe_relative_path(std::string_view text);

// Whether a path falls under the local secret-protection policy (names
// compared case-folded with the full Unicode lowercase mapping).
bool is_sensitive_path(const RelativePath& path);

ApiError sensitive_path_rejected_error();

// The components read as UTF-8 (lossy) and joined with "/"; "" for the root.
// Replies, listings, plans and action digests carry workspace paths so.
std::string relative_path_text(const RelativePath& path);

}  // namespace zarim
