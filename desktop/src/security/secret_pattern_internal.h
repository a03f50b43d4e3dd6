#pragma once
// For tests: the two operations under a chosen match limit, so that the
// behaviour when the engine gives up can be shown.

#include <cstdint>
#include <string>
#include <string_view>

namespace zarim::secret_pattern_detail {

bool contains_with_match_limit(std::string_view data, std::uint32_t match_limit);
std::string redact_with_match_limit(std::string_view text, std::uint32_t match_limit);

}  // namespace zarim::secret_pattern_detail
