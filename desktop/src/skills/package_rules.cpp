#include "desktop/src/skills/package_rules.h"

#include <set>
#include <string>

#include "desktop/src/lib/unicode.h"
#include "desktop/src/security/secret_pattern.h"
#include "desktop/src/skills/compact_json.h"

namespace zarim {

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// An unsigned byte as the standard integer parser reads it: optional "+",
// one or more digits, leading zeros allowed, at most 255.
std::optional<unsigned> parse_u8(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (!is_ascii_digit(c)) return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 255) return std::nullopt;
  }
  return v;
}

bool is_bidi_control(char32_t cp) { return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069); }

bool is_path_part(std::string_view part) {
  if (part.empty() || part == ".." || part.front() == '.' || part.back() == '.' || part.back() == ' ') {
    return false;
  }
  if (is_reserved_device_name(part)) return false;
  for (char c : part) {
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

}  // namespace

ApiError package_invalid(std::string_view message) { return new_api_error(kSkillPackageInvalid, message); }

bool ascii_eq_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool is_reserved_device_name(std::string_view text) {
  std::string stem(text.substr(0, text.find('.')));
  for (char& c : stem) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  if (stem.size() > 3 && (stem.starts_with("COM") || stem.starts_with("LPT"))) {
    auto n = parse_u8(std::string_view(stem).substr(3));
    return n && *n >= 1 && *n <= 9;
  }
  return false;
}

bool is_portable_slug(std::string_view text) {
  if (text.empty() || text.size() > 64 || !(text.front() >= 'a' && text.front() <= 'z')) return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || is_ascii_digit(c) || c == '-')) return false;
  }
  return !is_reserved_device_name(text);
}

bool is_safe_text(std::string_view text, std::size_t bound, bool multi_line) {
  if (text.size() > bound || text.empty() || !is_valid_utf8(text)) return false;
  bool blank = true;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = utf8_next(text, pos);
    if (is_c0_or_c1_control(cp) && !(multi_line && (cp == '\t' || cp == '\n' || cp == '\r'))) return false;
    if (is_bidi_control(cp)) return false;
    if (!is_unicode_white_space(cp)) blank = false;
  }
  return !blank && !contains_secret(text);
}

bool is_stable_semver(std::string_view text) {
  if (text.empty() || text.size() > 32) return false;
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    ++parts;
    if (part.empty() || (part.size() > 1 && part.front() == '0')) return false;
    std::uint64_t v = 0;
    for (char c : part) {
      if (!is_ascii_digit(c)) return false;
      v = v * 10 + static_cast<unsigned>(c - '0');
      if (v > 4294967295ULL) return false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 3;
}

bool is_package_file_path(std::string_view text) {
  if (text.empty() || text.size() > 240) return false;
  int parts = 0;
  std::size_t start = 0;
  std::string_view last;
  while (true) {
    const std::size_t slash = text.find('/', start);
    last = text.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (++parts > 6 || !is_path_part(last)) return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  const std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = last.substr(dot + 1);
  return ext == "md" || ext == "txt";
}

Status validate_package_manifest(const Snapshot& snapshot) {
  const Manifest& m = snapshot.manifest;
  auto is_version_text = [](std::string_view v) {
    if (!is_safe_text(v, 32, false)) return false;
    for (char c : v) {
      if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '-' && c != '.') return false;
    }
    return true;
  };
  const bool bounds_ok =
      (m.schema_version == 1 || m.schema_version == 2) && is_portable_slug(m.id) &&
      is_safe_text(m.name, 96, false) && is_safe_text(m.description, 512, false) &&
      is_version_text(m.version) && !m.skills.empty() && m.skills.size() <= 16 &&
      m.dependencies.size() <= 8 &&
      (m.schema_version == 2 ? is_stable_semver(m.version) : m.dependencies.empty());
  if (!bounds_ok) return package_invalid("Unsupported package manifest or metadata bounds.");

  std::set<std::string_view> dependency_ids;
  for (const auto& d : m.dependencies) {
    if (!is_portable_slug(d.id) || d.id == m.id || !dependency_ids.insert(d.id).second ||
        !is_stable_semver(d.version)) {
      return package_invalid(
          "Package dependencies must be distinct exact package IDs and stable semantic versions.");
    }
  }

  std::set<std::string_view> skill_names;
  std::set<std::string> declared;
  for (const auto& s : m.skills) {
    if (!is_portable_slug(s.name) || !skill_names.insert(s.name).second ||
        !is_safe_text(s.description, 512, false) || s.path != "skills/" + s.name + "/SKILL.md" ||
        s.resources.size() > 32) {
      return package_invalid("Invalid or duplicate skill declaration.");
    }
    declared.insert(s.path);
    for (const auto& r : s.resources) {
      if (!is_package_file_path(r) || ascii_eq_ignore_case(r, "SKILL.md") ||
          !declared.insert("skills/" + s.name + "/" + r).second) {
        return package_invalid("Resources must be distinct relative Markdown or text files.");
      }
    }
  }
  bool files_match = declared.size() - m.skills.size() <= 32 && declared.size() == snapshot.files.size();
  for (auto it = snapshot.files.begin(); files_match && it != snapshot.files.end(); ++it) {
    files_match = declared.contains(it->first);
  }
  if (!files_match) {
    return package_invalid(
        "Package files must match the manifest exactly; hooks and undeclared files are not supported.");
  }

  auto manifest_json = serialize_manifest(m);
  if (!manifest_json) return package_invalid(kInvalidPackageData);
  std::size_t total = manifest_json->size();
  std::set<std::string> folded_paths;
  for (const auto& [path, text] : snapshot.files) {
    std::string folded(path);
    for (char& c : folded) c = ascii_lower(c);
    total += text.size();
    if (!is_package_file_path(path) || !folded_paths.insert(std::move(folded)).second ||
        total > kMaxPackageBytes || !is_safe_text(text, kMaxPackageFileBytes, true)) {
      return package_invalid("A package file is oversized, ambiguous, unsafe, or contains a credential.");
    }
  }
  return ok_status();
}

}  // namespace zarim
