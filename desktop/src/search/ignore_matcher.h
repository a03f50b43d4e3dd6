#pragma once
// The decision of one ignore file for one candidate path, compiled once from
// its patterns. Whole literal paths, last-component names, last-component
// prefixes and suffixes (the shapes nearly every ignore line has) are answered
// by hash lookups, whatever their number; the remaining patterns are matched
// one by one, newest first, only while they could still outrank the lookups'
// answer. The answer is the one of scanning the lines newest first.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "desktop/src/search/glob_pattern.h"

namespace zarim {

struct IgnorePattern {
  GlobPattern glob;
  bool negated = false;         // the line began with "!"
  bool directory_only = false;  // the line ended with "/"
};

class IgnoreMatcher {
 public:
  IgnoreMatcher() = default;
  explicit IgnoreMatcher(const std::vector<IgnorePattern>& patterns);

  // The newest pattern that matches decides: true when it excludes, false
  // when it re-includes; nullopt when none matches. Directory-only patterns
  // apply when `is_directory`.
  std::optional<bool> decide(std::string_view candidate, bool is_directory) const;

  // How many patterns it was compiled from.
  std::size_t pattern_count() const { return negated_.size(); }

 private:
  // The newest line of a key: among all patterns, and among those that also
  // apply to files; -1 for none.
  struct Newest {
    std::int32_t any = -1;
    std::int32_t files = -1;
    void note(std::int32_t index, bool directory_only) {
      any = index;
      if (!directory_only) files = index;
    }
    std::int32_t for_kind(bool is_directory) const { return is_directory ? any : files; }
  };
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const {
      return std::hash<std::string_view>{}(key);
    }
  };
  using Table = std::unordered_map<std::string, Newest, KeyHash, std::equal_to<>>;
  // Keys of one length range; lengths lists the distinct key lengths, ascending.
  struct AffixTable {
    Table keys;
    std::vector<std::size_t> lengths;
  };
  struct General {
    std::int32_t index;
    bool directory_only;
    GlobPattern glob;
  };

  static void note(Table& table, const std::string& key, std::int32_t index, bool directory_only);
  static std::int32_t newest_in(const Table& table, std::string_view key, bool is_directory);

  Table whole_paths_;
  Table names_;
  AffixTable suffixes_;
  AffixTable prefixes_;
  Newest everything_;
  std::vector<General> general_;  // ascending index
  std::vector<std::uint8_t> negated_;
};

}  // namespace zarim
