#pragma once
// From a page capture to the contract's snapshot: which nodes may be acted
// on, and the bounded, secret-free projection that the application sees,
// with the action targets it offers (node id -> target). Pure.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "native/browser_link/contract_records.h"
#include "native/zarim-browser-runner/src/page/host_origins.h"
#include "native/zarim-browser-runner/src/page/page_answers.h"

namespace zarim::runner {

inline constexpr std::size_t kMostCaptureNodes = 800;
inline constexpr std::size_t kMostProjectedNodes = 2000;
inline constexpr std::uint64_t kMostProjectionBytes = 524288;
inline constexpr std::size_t kTitleLimit = 512;
inline constexpr std::size_t kRoleLimit = 128;
inline constexpr std::size_t kNameLimit = 2048;
inline constexpr std::size_t kTextLimit = 2048;
inline constexpr std::uint16_t kDeepestActionableDepth = 32;

struct ActionTarget {
  std::string tag;
  std::string role;
  std::string name;
  bool fillable = false;
  bool operator==(const ActionTarget&) const = default;
};

// Ordered by the node id's bytes.
using ActionTargets = std::map<std::string, ActionTarget>;

struct CandidateTarget {
  std::string node_id;
  ActionTarget target;
  bool operator==(const CandidateTarget&) const = default;
};

struct ProjectedSnapshot {
  browser_link::SnapshotProjection projection;
  ActionTargets targets;
};

// The capture's nodes that may be acted on, in order: an id, visible, depth
// at most 32, enabled, interactive, and input kind "none" or "text".
std::deque<CandidateTarget> candidate_targets(const std::vector<HostNode>& nodes);

// The secret redaction, then the longest prefix of at most `limit` bytes
// that ends on a character boundary.
std::string redact_and_truncate(std::string_view text, std::size_t limit);

// The nodes' own ids and tags are not read: ids come from the candidates,
// consumed from the front, one per enabled and interactive node projected.
// Codes: 0 for a bad snapshot or node id, a refused page URL, a repeated node
// id or a projection the contract refuses; 9 when a candidate is missing; 6
// when the byte total does not fit 32 bits.
std::variant<ProjectedSnapshot, BrowserErrorCode> project_snapshot(std::string_view title, std::string_view url,
                                                                   const std::vector<HostNode>& nodes,
                                                                   std::string_view snapshot_id,
                                                                   const HostOrigins& origins,
                                                                   std::deque<CandidateTarget> candidates);

}  // namespace zarim::runner
