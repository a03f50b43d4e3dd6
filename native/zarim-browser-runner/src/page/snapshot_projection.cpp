#include "native/zarim-browser-runner/src/page/snapshot_projection.h"

#include <limits>
#include <optional>

#include "desktop/src/lib/unicode.h"
#include "native/browser_link/contract_validation.h"
#include "native/browser_link/text_checks.h"
#include "native/zarim-browser-runner/src/page/navigation_policy.h"

namespace zarim::runner {
namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

void count(std::uint32_t& counter) {
  if (counter != std::numeric_limits<std::uint32_t>::max()) ++counter;
}

}  // namespace

std::deque<CandidateTarget> candidate_targets(const std::vector<HostNode>& nodes) {
  std::deque<CandidateTarget> out;
  for (const HostNode& node : nodes) {
    if (!node.node_id || !node.visible || node.depth > kDeepestActionableDepth || !node.enabled ||
        !node.interactive || (node.input_kind != InputKind::kNone && node.input_kind != InputKind::kText))
      continue;
    out.push_back({*node.node_id, {node.tag, node.role, node.name, node.input_kind == InputKind::kText}});
  }
  return out;
}

std::string redact_and_truncate(std::string_view text, std::size_t limit) {
  const std::string redacted = browser_link::redact_secret_text(text);
  return std::string(utf8_prefix_at_boundary(redacted, limit));
}

std::variant<ProjectedSnapshot, BrowserErrorCode> project_snapshot(std::string_view title, std::string_view url,
                                                                   const std::vector<HostNode>& nodes,
                                                                   std::string_view snapshot_id,
                                                                   const HostOrigins& origins,
                                                                   std::deque<CandidateTarget> candidates) {
  if (!browser_link::is_contract_id(snapshot_id)) return BrowserErrorCode::kRequestInvalid;
  std::optional<std::string> path = url_path_of(origins, url);
  if (!path) return BrowserErrorCode::kRequestInvalid;

  ProjectedSnapshot out;
  browser_link::SnapshotProjection& p = out.projection;
  p.snapshot_id = std::string(snapshot_id);
  p.title = redact_and_truncate(title, kTitleLimit);
  p.path = std::move(*path);
  std::uint64_t total = saturating_add(p.path.size(), p.title.size());

  for (const HostNode& node : nodes) {
    if (node.input_kind == InputKind::kPassword || node.input_kind == InputKind::kFile) {
      count(p.omitted_password_or_file_nodes);
      continue;
    }
    if (!node.visible || node.depth > kDeepestActionableDepth) {
      count(p.omitted_hidden_or_deep_nodes);
      continue;
    }
    if (p.nodes.size() >= kMostProjectedNodes) {
      p.truncated = true;
      break;
    }
    browser_link::SnapshotNode projected;
    projected.role = redact_and_truncate(node.role, kRoleLimit);
    projected.name = redact_and_truncate(node.name, kNameLimit);
    projected.text = redact_and_truncate(node.text, kTextLimit);
    projected.depth = node.depth;
    projected.enabled = node.enabled;
    std::optional<CandidateTarget> candidate;
    if (node.enabled && node.interactive) {
      if (candidates.empty()) return BrowserErrorCode::kInvalidTransition;
      candidate = std::move(candidates.front());
      candidates.pop_front();
      if (out.targets.contains(candidate->node_id) || !browser_link::is_contract_id(candidate->node_id))
        return BrowserErrorCode::kRequestInvalid;
      projected.node_id = candidate->node_id;
    }
    std::uint64_t bytes = projected.role.size() + projected.name.size() + projected.text.size();
    if (projected.node_id) bytes += projected.node_id->size();
    if (saturating_add(total, bytes) > kMostProjectionBytes) {
      p.truncated = true;
      break;
    }
    total = saturating_add(total, bytes);
    // Recorded only once shown, so the targets never hold a node the
    // projection leaves out.
    if (candidate) out.targets.emplace(candidate->node_id, std::move(candidate->target));
    p.nodes.push_back(std::move(projected));
  }
  if (total > std::numeric_limits<std::uint32_t>::max()) return BrowserErrorCode::kFrameTooLarge;
  p.total_utf8_bytes = static_cast<std::uint32_t>(total);
  if (browser_link::validate_snapshot_projection(p) != BrowserErrorCode::kOk) return BrowserErrorCode::kRequestInvalid;
  return out;
}

}  // namespace zarim::runner
