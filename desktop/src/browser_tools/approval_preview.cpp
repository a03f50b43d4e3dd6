/*
 * Turns a requested browser mutation into the preview a user approves and a digest that ties the
 * approval to current facts. inspect_browser_action checks the workspace, parses the arguments per
 * tool, and lets start_context or session_context fill the preview while building a context object
 * from the registries. The digest is taken last, over the raw arguments and that context, so a
 * change in either yields a different hash. check_approval_digest then compares a supplied hash
 * with a recomputed one. Text shown to the user is sanitised, while the hashed context keeps the
 * original label.
 */
#include "desktop/src/browser_tools/approval_preview.h"

#include "desktop/src/browser/browser_session_registry.h"
#include "desktop/src/browser_tools/browser_tool_errors.h"
#include "desktop/src/process/run_registries.h"
#include "desktop/src/browser_tools/tool_arguments.h"
#include "desktop/src/lib/crypto.h"
#include "desktop/src/lib/unicode.h"
#include "desktop/src/receipts/digests.h"
#include "desktop/src/security/secret_pattern.h"
#include "desktop/src/state/workspace_registry.h"
#include "native/browser_link/contract_validation.h"
#include "native/browser_link/text_checks.h"

namespace zarim {

namespace {

using browser_link::BrowserErrorCode;

// Bidirectional embeddings, overrides and isolates: they would let a label
// reorder what the dialog shows around it.
bool is_bidi_control(char32_t cp) { return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069); }

// Counts Unicode scalars, not bytes, so a cut never splits a multi-byte character: 512 Cyrillic
// letters keep all of their 1024 bytes.
std::string first_chars(std::string_view text, std::size_t max_chars) {
  return std::string(utf8_prefix_scalars(text, max_chars));
}

// A disabled node and an unknown id both give nullptr, so callers can't tell them apart. Nodes
// without an id never match. The pointer refers into the snapshot and is good only as long as that
// is.
const browser_link::SnapshotNode* find_enabled_node(const browser_link::SnapshotProjection& snapshot,
                                                    std::string_view node_id) {
  for (const auto& node : snapshot.nodes) {
    if (node.node_id && *node.node_id == node_id && node.enabled) return &node;
  }
  return nullptr;
}

// Ties a start to the live process behind the managed run. The preview is written only after all
// the checks have passed.
Result<Json> start_context(const AppState& state, std::string_view workspace_id, const BrowserStartArguments& args,
                           BrowserActionPreview& preview) {
  const auto origin = browser_link::parse_loopback_origin(args.origin);
  if (!origin) return browser_error_to_app_error(BrowserErrorCode::kRequestInvalid);
  if (!is_tool_run_id(args.managed_run_id) || !is_tool_viewport(args.viewport_width, args.viewport_height)) {
    return browser_approval_unavailable_error();
  }
  // The lookup spans workspaces, so ownership is checked separately below. A run of another
  // workspace gets the same error as one that doesn't exist.
  const auto run = find_managed_run_any_workspace(*state.managed_commands, args.managed_run_id);
  if (!run) return browser_approval_unavailable_error();
  // Each id is loaded once into a local, so the pid tested against 0 is the very one that goes
  // into the context, even if another thread changes it meanwhile.
  const auto pid = run->process.pid->load();
  const auto process_group = run->process.process_group->load();
  if (run->workspace_id != workspace_id || !run->process.running->load() || run->process.stop_requested->load() ||
      pid == 0) {
    return browser_approval_unavailable_error();
  }
  preview.origin = origin->canonical;
  preview.managed_run_id = args.managed_run_id;
  Json context = Json::object();
  context["origin"] = origin->canonical;
  // With the pid hashed, a run restarted under the same id as a new process no longer matches an
  // earlier approval.
  context["pid"] = static_cast<std::int64_t>(pid);
  context["processGroup"] = static_cast<std::int64_t>(process_group);
  return context;
}

// Shared by click, fill and stop. Without a target, as for stop, the snapshot, node and label
// members stay empty and become null in the context.
Result<Json> session_context(BrowserSessionPort& sessions, std::string_view workspace_id,
                             const std::string& session_id, const std::optional<ApprovalTarget>& target,
                             BrowserActionPreview& preview) {
  if (!is_tool_session_id(session_id)) return browser_approval_unavailable_error();
  auto facts = session_approval_context(sessions, workspace_id, session_id, target);
  if (const auto* code = std::get_if<BrowserErrorCode>(&facts)) return browser_error_to_app_error(*code);
  const auto& found = std::get<SessionApprovalFacts>(facts);
  preview.origin = found.origin;
  preview.session_id = session_id;
  if (target) {
    preview.snapshot_id = target->snapshot_id;
    preview.node_id = target->node_id;
  }
  // Only the preview's copy is sanitised. The context below is written from the untouched facts,
  // so two labels that look alike after sanitising still hash differently.
  if (found.node_label) preview.node_label = sanitize_preview_text(*found.node_label);
  auto context = write_approval_context(found);
  if (!context) return browser_approval_unavailable_error();
  return std::move(*context);
}

}  // namespace

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// For tools other than fill the value members keep their defaults: valuePreview null, valueChars 0
// and valueTruncated false.
Json browser_action_preview_json(const BrowserActionPreview& preview) {
  Json out = Json::object();
  out["kind"] = "browser";
  out["toolName"] = preview.tool_name;
  out["origin"] = preview.origin;
  out["managedRunId"] = optional_text(preview.managed_run_id);
  out["sessionId"] = optional_text(preview.session_id);
  out["snapshotId"] = optional_text(preview.snapshot_id);
  out["nodeId"] = optional_text(preview.node_id);
  out["nodeLabel"] = optional_text(preview.node_label);
  out["valuePreview"] = optional_text(preview.value_preview);
  out["valueChars"] = preview.value_chars;
  out["valueTruncated"] = preview.value_truncated;
  out["actionSha256"] = preview.action_sha256;
  out["executionBoundary"] = std::string(kBrowserExecutionBoundaryText);
  return out;
}

// Line breaks and tabs count as controls and vanish without a space in their place: "one\ntwo"
// becomes "onetwo".
std::string sanitize_preview_text(std::string_view text) {
  const std::string redacted = redact_secrets(text);
  std::string out;
  out.reserve(redacted.size());
  std::size_t pos = 0;
  while (pos < redacted.size()) {
    const std::size_t start = pos;
    const char32_t cp = utf8_next(redacted, pos);
    if (is_c0_or_c1_control(cp) || is_bidi_control(cp)) continue;
    // Copies the source bytes from start to pos instead of re-encoding cp, so a kept character
    // comes out byte for byte as it went in.
    out.append(redacted, start, pos - start);
  }
  return out;
}

BrowserOutcome<SessionApprovalFacts> session_approval_context(BrowserSessionPort& sessions,
                                                              std::string_view workspace_id,
                                                              std::string_view session_id,
                                                              const std::optional<ApprovalTarget>& target) {
  // This value survives only if the visitor below is never called, which is how an unknown session
  // is reported. Every path inside the visitor overwrites it.
  BrowserOutcome<SessionApprovalFacts> outcome = BrowserErrorCode::kSessionMismatch;
  sessions.visit_session_cache(session_id, [&](const BrowserSessionCacheView& cache) {
    if (cache.workspace_id != workspace_id) {
      outcome = BrowserErrorCode::kWorkspaceDrift;
      return;
    }
    if (cache.status == nullptr) {
      outcome = BrowserErrorCode::kInvalidTransition;
      return;
    }
    // Facts are copied out as owned strings and numbers because the cache's status and snapshot
    // pointers are used only during the visit.
    SessionApprovalFacts facts;
    if (target) {
      // The target must name the snapshot cached now. Node ids from an older snapshot are refused
      // here before any node is searched for.
      if (cache.snapshot == nullptr || cache.snapshot->snapshot_id != target->snapshot_id) {
        outcome = BrowserErrorCode::kInvalidTransition;
        return;
      }
      const auto* node = find_enabled_node(*cache.snapshot, target->node_id);
      if (node == nullptr) {
        outcome = BrowserErrorCode::kInvalidTransition;
        return;
      }
      facts.snapshot_id = target->snapshot_id;
      facts.node_id = target->node_id;
      // The limit covers role, separator and name together: for the role "button" the first 8
      // characters are "button: ", which leaves 504 for the name.
      facts.node_label = first_chars(node->role + ": " + node->name, kPreviewTextMaxChars);
    }
    facts.origin = cache.status->origin;
    facts.session_id = std::string(session_id);
    // The two counters go into the hashed context, so an approval stops matching once either has
    // moved, even if the origin and node are unchanged.
    facts.navigation_generation = cache.status->navigation_generation;
    facts.action_sequence = cache.status->action_sequence;
    outcome = std::move(facts);
  });
  return outcome;
}

// Checks each text before building the object, since the label and ids can reach the context
// unsanitised. Absent optionals are skipped and written as null.
std::optional<Json> write_approval_context(const SessionApprovalFacts& facts) {
  for (const auto* text : {&facts.origin, &facts.session_id}) {
    if (!is_valid_utf8(*text)) return std::nullopt;
  }
  for (const auto* text : {&facts.snapshot_id, &facts.node_id, &facts.node_label}) {
    if (*text && !is_valid_utf8(**text)) return std::nullopt;
  }
  Json context = Json::object();
  context["origin"] = facts.origin;
  context["sessionId"] = facts.session_id;
  context["navigationGeneration"] = facts.navigation_generation;
  context["actionSequence"] = facts.action_sequence;
  context["snapshotId"] = optional_text(facts.snapshot_id);
  context["nodeId"] = optional_text(facts.node_id);
  context["nodeLabel"] = optional_text(facts.node_label);
  return context;
}

Result<std::string> canonical_json_sha256_hex(const Json& value) {
  ZARIM_ASSIGN_OR_RETURN(std::string bytes, canonical_json_bytes(value));
  return sha256_hex(bytes);
}

// Workspace and tool name are hashed along with the arguments, so a digest approved for one tool
// or workspace does not match the same arguments used with another.
Result<std::string> browser_approval_digest(std::string_view workspace_id, std::string_view tool_name,
                                            const Json& arguments, const Json& context) {
  Json input = Json::object();
  input["domain"] = std::string(kBrowserApprovalDomain);
  input["workspaceId"] = std::string(workspace_id);
  input["toolName"] = std::string(tool_name);
  input["arguments"] = arguments;
  input["context"] = context;
  return canonical_json_sha256_hex(input);
}

Status check_approval_digest(const std::optional<std::string>& supplied, std::string_view recomputed) {
  // The fixed length of 64 matters when both sides are empty: they would compare equal, yet must
  // not count as approval.
  if (!supplied || supplied->size() != recomputed.size() || recomputed.size() != 64 || *supplied != recomputed) {
    return browser_approval_changed_error();
  }
  return ok_status();
}

Result<BrowserActionPreview> inspect_browser_action(const AppState& state, BrowserSessionPort& sessions,
                                                    std::string_view workspace_id, std::string_view tool_name,
                                                    const Json& arguments) {
  // Comes before the tool name is looked at, so a workspace that isn't open fails alike for every
  // tool.
  ZARIM_TRY(require_open_workspace(*state.open_workspaces, workspace_id));
  BrowserActionPreview preview;
  preview.tool_name = std::string(tool_name);
  Json context;
  if (tool_name == kBrowserStartTool) {
    ZARIM_ASSIGN_OR_RETURN(auto args, parse_start_arguments(arguments));
    ZARIM_ASSIGN_OR_RETURN(context, start_context(state, workspace_id, args, preview));
  } else if (tool_name == kBrowserClickTool) {
    ZARIM_ASSIGN_OR_RETURN(auto args, parse_interaction_arguments(arguments));
    // The command is built only to run the contract's validation on the ids; nothing is sent to a
    // session from here.
    const browser_link::BrowserCommand click = browser_link::ClickCommand{args.snapshot_id, args.node_id};
    if (browser_link::validate_browser_command(click) != BrowserErrorCode::kOk) return browser_operation_failed_error();
    ZARIM_ASSIGN_OR_RETURN(context, session_context(sessions, workspace_id, args.session_id,
                                                    ApprovalTarget{args.snapshot_id, args.node_id}, preview));
  } else if (tool_name == kBrowserFillTool) {
    ZARIM_ASSIGN_OR_RETURN(auto args, parse_fill_arguments(arguments));
    const browser_link::BrowserCommand fill = browser_link::FillCommand{args.snapshot_id, args.node_id, args.value};
    if (browser_link::validate_browser_command(fill) != BrowserErrorCode::kOk) return browser_operation_failed_error();
    // Counted on the raw value, so it can exceed the preview's length without truncation: 10
    // characters of which 3 are controls give a count of 10 and a preview of 7.
    preview.value_chars = scalar_count(args.value);
    // Sanitise first, cut second. Cutting first could leave half a secret at the boundary, which
    // redaction might no longer recognise.
    const std::string sanitized = sanitize_preview_text(args.value);
    preview.value_preview = first_chars(sanitized, kPreviewTextMaxChars);
    // The preview is a prefix of the sanitised text, so a smaller byte size means exactly that
    // something was cut. A plain value of 600 characters gives 512 shown and true.
    preview.value_truncated = preview.value_preview->size() < sanitized.size();
    ZARIM_ASSIGN_OR_RETURN(context, session_context(sessions, workspace_id, args.session_id,
                                                    ApprovalTarget{args.snapshot_id, args.node_id}, preview));
  } else if (tool_name == kBrowserStopTool) {
    ZARIM_ASSIGN_OR_RETURN(auto args, parse_session_arguments(arguments));
    ZARIM_ASSIGN_OR_RETURN(context, session_context(sessions, workspace_id, args.session_id, std::nullopt, preview));
  } else {
    // Reached by any name other than the four mutations above; there is no approval to preview for
    // it.
    return browser_approval_unavailable_error();
  }
  // Hashes `arguments` as received, not the parsed `args`, so the caller must send the identical
  // JSON again at execution for the digests to agree.
  ZARIM_ASSIGN_OR_RETURN(preview.action_sha256, browser_approval_digest(workspace_id, tool_name, arguments, context));
  return preview;
}

}  // namespace zarim
