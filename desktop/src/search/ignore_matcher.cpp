/*
 * Sorts the patterns of an ignore file by shape into hash tables, so that a decision needs a few
 * lookups and not one match per line. The constructor walks the patterns in order and records each
 * index under its literal; decide takes the highest index found for the path, tries general globs
 * that are newer than it, and reads the sign of the winner from negated_. Index order is line
 * order throughout, so the larger index wins.
 */
#include "desktop/src/search/ignore_matcher.h"

#include <algorithm>

namespace zarim {

void IgnoreMatcher::note(Table& table, const std::string& key, std::int32_t index,
                         bool directory_only) {
  // A new key starts at -1 for both kinds. Later calls overwrite the index, which keeps the newest
  // only because the constructor adds patterns in ascending order.
  table[key].note(index, directory_only);
}

std::int32_t IgnoreMatcher::newest_in(const Table& table, std::string_view key,
                                      bool is_directory) {
  const auto it = table.find(key);
  // -1 is below every index, so a miss drops out of the std::max calls. A key noted just by
  // directory-only patterns also gives -1 for a file.
  return it == table.end() ? -1 : it->second.for_kind(is_directory);
}

IgnoreMatcher::IgnoreMatcher(const std::vector<IgnorePattern>& patterns) {
  negated_.reserve(patterns.size());
  auto note_affix = [](AffixTable& table, const std::string& key, std::int32_t index,
                       bool directory_only) {
    note(table.keys, key, index, directory_only);
    // Keeps the lengths sorted and distinct. decide relies on the order to stop early and on the
    // distinctness to look up each length once.
    const auto at = std::lower_bound(table.lengths.begin(), table.lengths.end(), key.size());
    if (at == table.lengths.end() || *at != key.size()) table.lengths.insert(at, key.size());
  };
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    const IgnorePattern& pattern = patterns[i];
    const auto index = static_cast<std::int32_t>(i);
    negated_.push_back(pattern.negated ? 1 : 0);
    const std::string& literal = pattern.glob.literal();
    switch (pattern.glob.shape()) {
      case GlobPattern::Shape::kLiteral:
        note(whole_paths_, literal, index, pattern.directory_only);
        break;
      case GlobPattern::Shape::kAnyDirLiteral:
        note(names_, literal, index, pattern.directory_only);
        break;
      case GlobPattern::Shape::kAnyDirSuffix:
        note_affix(suffixes_, literal, index, pattern.directory_only);
        break;
      case GlobPattern::Shape::kAnyDirPrefix:
        note_affix(prefixes_, literal, index, pattern.directory_only);
        break;
      case GlobPattern::Shape::kEverything:
        everything_.note(index, pattern.directory_only);
        break;
      case GlobPattern::Shape::kGeneral:
        // Stores a copy of the glob, so the matcher does not depend on the caller's vector after
        // construction.
        general_.push_back(General{index, pattern.directory_only, pattern.glob});
        break;
    }
  }
}

std::optional<bool> IgnoreMatcher::decide(std::string_view candidate, bool is_directory) const {
  // Example: with suffix ".c" at index 0 and a negated prefix "keep" at index 1, "keep.c" finds
  // both, the maximum is 1, and the answer is false, a re-inclusion.
  std::int32_t newest = everything_.for_kind(is_directory);
  if (!whole_paths_.empty()) {
    newest = std::max(newest, newest_in(whole_paths_, candidate, is_directory));
  }
  const std::size_t slash = candidate.rfind('/');
  const std::string_view name =
      slash == std::string_view::npos ? candidate : candidate.substr(slash + 1);
  if (!names_.empty()) newest = std::max(newest, newest_in(names_, name, is_directory));
  for (const std::size_t length : suffixes_.lengths) {
    // Lengths ascend, so no later one fits either; the test also keeps the subtraction below from
    // wrapping.
    if (length > name.size()) break;
    newest = std::max(newest, newest_in(suffixes_.keys, name.substr(name.size() - length),
                                        is_directory));
  }
  for (const std::size_t length : prefixes_.lengths) {
    if (length > name.size()) break;
    newest = std::max(newest, newest_in(prefixes_.keys, name.substr(0, length), is_directory));
  }
  // Walks from the newest general pattern down and stops at the first one older than the best
  // lookup: after a hit at 7, a glob at 5 cannot change the answer and is not run.
  for (auto it = general_.rbegin(); it != general_.rend() && it->index > newest; ++it) {
    if (it->directory_only && !is_directory) continue;
    if (it->glob.matches(candidate)) {
      newest = it->index;
      break;
    }
  }
  if (newest < 0) return std::nullopt;
  return negated_[static_cast<std::size_t>(newest)] == 0;
}

}  // namespace zarim
