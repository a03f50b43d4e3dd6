#pragma once
// Strict readers of what the page's scripts answer. The page is hostile: its
// code can replace everything but the few values captured at document start,
// so an answer is read as untrusted JSON through the one bounded parser, and
// every record must have exactly its declared members, each once (or be an
// array of them in the declared order). Any refusal is
// BROWSER_SERIALIZATION_FAILED; nothing here can fail in another way.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "native/browser_link/contract_records.h"

namespace zarim::runner {

using browser_link::BrowserErrorCode;

enum class InputKind : std::uint8_t { kNone, kText, kPassword, kFile };

struct HostNode {
  std::optional<std::string> node_id;
  std::string tag;
  std::string role;
  std::string name;
  std::string text;
  std::uint16_t depth = 0;
  bool visible = false;
  bool enabled = false;
  bool interactive = false;
  InputKind input_kind = InputKind::kNone;
  bool operator==(const HostNode&) const = default;
};

struct HostSnapshot {
  std::string title;
  std::string url;
  std::vector<HostNode> nodes;
  bool operator==(const HostSnapshot&) const = default;
};

// One rectangle to paint over, in CSS pixels of the viewport.
struct HostRect {
  double left = 0;
  double top = 0;
  double right = 0;
  double bottom = 0;
};

// A capture: {"title", "url", "nodes"}; the JSON null of a page without the
// page API is refused like any other malformed answer.
std::variant<HostSnapshot, BrowserErrorCode> parse_host_snapshot(std::string_view json);

// The redaction script's answer: a JSON array of rectangles.
std::variant<std::vector<HostRect>, BrowserErrorCode> parse_redaction_rects(std::string_view json);

// The act call's answer: the literal true or false, with only spaces, tabs,
// line feeds or carriage returns around it.
std::variant<bool, BrowserErrorCode> parse_act_result(std::string_view json);

}  // namespace zarim::runner
