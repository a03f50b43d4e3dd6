#include "desktop/src/git/git_patch_paths.h"

#include <algorithm>
#include <optional>
#include <set>

namespace zarim {

namespace {

ApiError unsafe() {
  return new_api_error("git_path_preflight_failed", "Git paths could not be inspected safely.");
}

// One name as git writes it in a header, from the start of `text`: quoted
// (C escapes, octal bytes) up to its closing quote, else the rest of `text`.
// Advances `text` past it.
std::optional<std::string> take_quoted(std::string_view& text) {
  if (text.empty() || text.front() != '"') return std::nullopt;
  std::string out;
  std::size_t i = 1;
  while (i < text.size()) {
    const char c = text[i++];
    if (c == '"') {
      text.remove_prefix(i);
      return out;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i >= text.size()) return std::nullopt;
    const char e = text[i++];
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'v': out += '\v'; break;
      case 'f': out += '\f'; break;
      case 'r': out += '\r'; break;
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      default: {
        if (e < '0' || e > '3' || i + 2 > text.size()) return std::nullopt;
        int value = e - '0';
        for (int k = 0; k < 2; ++k) {
          const char d = text[i++];
          if (d < '0' || d > '7') return std::nullopt;
          value = value * 8 + (d - '0');
        }
        out += static_cast<char>(value);
      }
    }
  }
  return std::nullopt;
}

// "a/P b/P": both sides quoted, or neither (then P is told by length, since
// it may hold spaces).
std::optional<std::string> two_sided_path(std::string_view rest) {
  if (!rest.empty() && rest.front() == '"') {
    auto a = take_quoted(rest);
    if (!a || rest.empty() || rest.front() != ' ') return std::nullopt;
    rest.remove_prefix(1);
    auto b = take_quoted(rest);
    if (!b || !rest.empty() || !a->starts_with("a/") || !b->starts_with("b/")) return std::nullopt;
    if (a->substr(2) != b->substr(2)) return std::nullopt;
    return a->substr(2);
  }
  if (rest.size() < 5 || (rest.size() - 5) % 2 != 0) return std::nullopt;
  const std::string_view path = rest.substr(2, (rest.size() - 5) / 2);
  if (rest != "a/" + std::string(path) + " b/" + std::string(path)) return std::nullopt;
  return std::string(path);
}

std::optional<std::string> one_sided_path(std::string_view rest) {
  if (!rest.empty() && rest.front() == '"') {
    auto path = take_quoted(rest);
    if (!path || !rest.empty()) return std::nullopt;
    return path;
  }
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

}  // namespace

Result<std::vector<std::string>> git_patch_paths(std::string_view patch, bool truncated) {
  if (truncated) {
    const auto last = patch.rfind('\n');
    patch = last == std::string_view::npos ? std::string_view() : patch.substr(0, last + 1);
  }
  std::vector<std::string> paths;
  while (!patch.empty()) {
    const auto end = patch.find('\n');
    const std::string_view line = patch.substr(0, end);
    patch = end == std::string_view::npos ? std::string_view() : patch.substr(end + 1);
    // Every other line of a patch starts with a space, "+", "-", "@", "\",
    // "index", "new", "deleted", "old", "similarity", "Binary", "---", "+++"
    // or "*"; none with "diff ".
    if (!line.starts_with("diff ")) continue;
    std::optional<std::string> path;
    if (line.starts_with("diff --git ")) {
      path = two_sided_path(line.substr(11));
    } else if (line.starts_with("diff --cc ")) {
      path = one_sided_path(line.substr(10));
    } else if (line.starts_with("diff --combined ")) {
      path = one_sided_path(line.substr(16));
    }
    if (!path) return unsafe();
    paths.push_back(std::move(*path));
  }
  return paths;
}

Status require_listed_patch_paths(std::string_view patch, bool truncated, const std::vector<std::string>& listed) {
  ZARIM_ASSIGN_OR_RETURN(std::vector<std::string> shown, git_patch_paths(patch, truncated));
  if (shown.empty()) return ok_status();
  const std::set<std::string_view> allowed(listed.begin(), listed.end());
  for (const auto& path : shown) {
    if (!allowed.contains(path)) return unsafe();
  }
  return ok_status();
}

}  // namespace zarim
