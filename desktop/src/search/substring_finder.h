#pragma once
// Exact substring search for one needle over many haystacks: candidates come
// from two of the needle's rarest bytes compared sixteen positions at a time
// (SSE2), each confirmed with memcmp. Linear in the haystack for all
// practical inputs; glibc memmem covers what the vector loop leaves.

#include <cstddef>
#include <string>
#include <string_view>

namespace zarim {

class SubstringFinder {
 public:
  explicit SubstringFinder(std::string needle);

  // The first occurrence at or after `from`, or npos. An empty needle is
  // found at `from`.
  std::size_t find(std::string_view haystack, std::size_t from) const;

  // The same over the haystack as if its ASCII capitals were lowered, without
  // lowering it: the needle must hold no ASCII capital. Bytes at or above
  // 0x80 compare as they are. Positions are those of the haystack.
  std::size_t find_ascii_folded(std::string_view haystack, std::size_t from) const;

  const std::string& needle() const { return needle_; }

  static constexpr std::size_t npos = std::string_view::npos;

 private:
  std::string needle_;
  std::size_t first_index_ = 0;  // offsets of the two rare bytes in the needle
  std::size_t second_index_ = 0;
};

}  // namespace zarim
