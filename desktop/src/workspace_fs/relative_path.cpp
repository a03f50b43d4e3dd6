/*
 * Turns request text into a list of plain path components and judges from the names alone whether
 * a path is off limits. The text is trimmed, bounded and screened as a whole before it is split at
 * "/", so the split itself only has to deal with "", "." and "..". The policy check then folds the
 * components and compares them with tables of lowercase names, first as folders anywhere in the
 * path, then as the last name and its extension.
 */
#include "desktop/src/workspace_fs/relative_path.h"

#include <algorithm>
#include <array>

#include "desktop/src/lib/unicode.h"
#include "desktop/src/workspace_fs/path_text.h"

namespace zarim {

// The view points into this path's own last string, so it holds only while the path lives and its
// components stay unchanged.
std::string_view RelativePath::file_name() const {
  return components.empty() ? std::string_view() : std::string_view(components.back());
}

RelativePath RelativePath::parent() const {
  RelativePath p;
  // Without the guard, end() - 1 on an empty vector would be undefined; with it the root is its
  // own parent.
  if (!components.empty()) p.components.assign(components.begin(), components.end() - 1);
  return p;
}

RelativePath RelativePath::join(std::string name) const {
  RelativePath p = *this;
  p.components.push_back(std::move(name));
  return p;
}

namespace {

ApiError relative_path_required() {
  return new_api_error("invalid_relative_path", "A relative path is required.");
}

}  // namespace

Result<RelativePath> validate_relative_path(std::string_view text, bool allow_empty) {
  const std::string_view trimmed = trim_unicode_white_space(text);
  if (trimmed.empty()) {
    if (allow_empty) return RelativePath{};
    return relative_path_required();
  }
  // Counted in bytes after trimming, so white space at the ends does not use up the bound.
  if (trimmed.size() > kMaxRelativePathBytes) {
    return new_api_error("invalid_relative_path", "Relative path is too long.");
  }
  // Paths end up as C strings (program arguments, system calls): a NUL would
  // cut the checked text down to another, unchecked name.
  if (trimmed.find('\0') != std::string_view::npos) {
    return new_api_error("invalid_relative_path", "Relative path must not contain a NUL character.");
  }
  // This has to come before the split, which drops empty components: "/etc" would otherwise pass
  // as "etc".
  if (trimmed.front() == '/') {
    return new_api_error("absolute_path_rejected",
                         "Only paths relative to the opened workspace are accepted.");
  }
  RelativePath result;
  std::size_t pos = 0;
  while (pos < trimmed.size()) {
    const std::size_t slash = trimmed.find('/', pos);
    const std::size_t end = slash == std::string_view::npos ? trimmed.size() : slash;
    const std::string_view component = trimmed.substr(pos, end - pos);
    // For "a//b" pos goes 0, 2, 3 and then 5, past the end, which stops the loop; the empty piece
    // at 2 is dropped below.
    pos = end + 1;
    if (component.empty() || component == ".") continue;
    // Refused even where it would stay inside, as in "a/../b": if "a" is a link on disk, the text
    // cannot tell where ".." leads.
    if (component == "..") {
      return new_api_error("path_traversal_rejected",
                           "Path traversal and path prefixes are not allowed.");
    }
    result.components.emplace_back(component);
  }
  // Text such as "." or "./" gets here: it is not empty itself, but no component is left of it.
  if (result.empty()) {
    if (allow_empty) return result;
    return relative_path_required();
  }
  return result;
}

ApiError sensitive_path_rejected_error() {
  return new_api_error("sensitive_path_rejected",
                       "The requested path is excluded by the local secret-protection policy.");
}

Result<RelativePath> validate_safe_relative_path(std::string_view text) {
  ZARIM_ASSIGN_OR_RETURN(RelativePath path, validate_relative_path(text, false));
  // The policy sees the normalized components, so "./.env" is judged as ".env".
  if (is_sensitive_path(path)) return sensitive_path_rejected_error();
  return path;
}

namespace {

// Entries in these tables must be lowercase, because they are compared with folded names; one with
// a capital would match nothing.
constexpr std::array<std::string_view, 4> kSensitiveComponents = {".git", ".ssh", ".gnupg",
                                                                  "operation-receipts"};

constexpr std::array<std::string_view, 12> kSensitiveFileNames = {
    "id_rsa",         "id_ed25519",           ".npmrc",         ".netrc",
    ".pypirc",        "store.lock",           "credentials.json", "service-account.json",
    "hmac-key.dpapi", "receipts.dpapi",       "device-key.dpapi", "rollback-anchor.dpapi"};

constexpr std::array<std::string_view, 3> kPublicEnvTemplates = {".env.sample", ".env.example",
                                                                 ".env.template"};

constexpr std::array<std::string_view, 5> kSensitiveExtensions = {"kdbx", "pem", "key", "pfx",
                                                                  "p12"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& table, std::string_view value) {
  return std::find(table.begin(), table.end(), value) != table.end();
}

bool is_sensitive_file_name(std::string_view name) {
  if (name == ".env") return true;
  // ".env." itself and every ".env.<anything>" except the public templates;
  // ".envrc" is not a variant (its fifth character is not ".").
  if (name.size() >= 5 && name.substr(0, 5) == ".env.") return !listed(kPublicEnvTemplates, name);
  return listed(kSensitiveFileNames, name);
}

// The extension by the usual rule: the text after the last "." unless that
// "." is the name's first character (".pem" has none; "name." has "").
std::optional<std::string_view> extension_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

}  // namespace

bool is_sensitive_path(const RelativePath& path) {
  if (path.empty()) return false;
  std::string folded;
  for (const std::string& component : path.components) {
    folded = case_folded_name(component);
    // A listed name covers everything below it. Whole components are compared, so ".github" and
    // "x.git" pass.
    if (listed(kSensitiveComponents, folded)) return true;
  }
  // `folded` now holds the file name.
  if (is_sensitive_file_name(folded)) return true;
  const auto extension = extension_of(folded);
  // Only the last extension counts: "a.pem.bak" gives "bak" and passes.
  return extension.has_value() && listed(kSensitiveExtensions, *extension);
}

std::string relative_path_text(const RelativePath& path) {
  std::string out;
  for (std::size_t i = 0; i < path.components.size(); ++i) {
    if (i > 0) out += '/';
    // Different names can give the same text, since invalid bytes are replaced; the text is
    // therefore no sure way back to the file.
    out += utf8_lossy(path.components[i]);
  }
  return out;
}

}  // namespace zarim
