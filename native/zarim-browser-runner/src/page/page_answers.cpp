#include "native/zarim-browser-runner/src/page/page_answers.h"

#include <array>
#include <limits>

#include "desktop/src/lib/json.h"

namespace zarim::runner {
namespace {

constexpr BrowserErrorCode kRefused = BrowserErrorCode::kSerializationFailed;

// The members of a record in declared order, from an object holding each
// declared member exactly once and nothing else, or from an array of exactly
// that many values. nullopt on any other shape.
template <std::size_t N>
std::optional<std::array<const Json*, N>> record_members(const Json& value,
                                                         const std::array<std::string_view, N>& names) {
  std::array<const Json*, N> members{};
  if (value.is_array()) {
    if (value.size() != N) return std::nullopt;
    for (std::size_t i = 0; i < N; ++i) members[i] = &value[i];
    return members;
  }
  if (!value.is_object()) return std::nullopt;
  // Duplicates are kept by the parser, so a repeated member shows up here.
  for (const auto& [key, member] : value.items()) {
    std::size_t i = 0;
    while (i < N && names[i] != key) ++i;
    if (i == N || members[i] != nullptr) return std::nullopt;
    members[i] = &member;
  }
  for (const Json* m : members)
    if (m == nullptr) return std::nullopt;
  return members;
}

bool read_text(const Json* value, std::string& out) {
  if (!value->is_string()) return false;
  out = value->get_ref<const std::string&>();
  return true;
}

bool read_bool(const Json* value, bool& out) {
  if (!value->is_boolean()) return false;
  out = value->get<bool>();
  return true;
}

bool read_u16(const Json* value, std::uint16_t& out) {
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    if (n > std::numeric_limits<std::uint16_t>::max()) return false;
    out = static_cast<std::uint16_t>(n);
    return true;
  }
  if (value->is_number_integer()) {  // a signed integer the parser kept signed: only 0 fits
    if (value->get<std::int64_t>() != 0) return false;
    out = 0;
    return true;
  }
  return false;  // fractions and every other kind
}

bool read_number(const Json* value, double& out) {
  if (!value->is_number()) return false;
  out = value->get<double>();
  return true;
}

bool read_input_kind(const Json* value, InputKind& out) {
  if (!value->is_string()) return false;
  const std::string& text = value->get_ref<const std::string&>();
  if (text == "none") out = InputKind::kNone;
  else if (text == "text") out = InputKind::kText;
  else if (text == "password") out = InputKind::kPassword;
  else if (text == "file") out = InputKind::kFile;
  else return false;
  return true;
}

constexpr std::array<std::string_view, 10> kNodeMembers = {
    "nodeId", "tag", "role", "name", "text", "depth", "visible", "enabled", "interactive", "inputKind"};
constexpr std::array<std::string_view, 3> kSnapshotMembers = {"title", "url", "nodes"};
constexpr std::array<std::string_view, 4> kRectMembers = {"left", "top", "right", "bottom"};

bool read_node(const Json& value, HostNode& node) {
  const auto m = record_members(value, kNodeMembers);
  if (!m) return false;
  if ((*m)[0]->is_null()) {
    node.node_id.reset();
  } else {
    node.node_id.emplace();
    if (!read_text((*m)[0], *node.node_id)) return false;
  }
  return read_text((*m)[1], node.tag) && read_text((*m)[2], node.role) && read_text((*m)[3], node.name) &&
         read_text((*m)[4], node.text) && read_u16((*m)[5], node.depth) && read_bool((*m)[6], node.visible) &&
         read_bool((*m)[7], node.enabled) && read_bool((*m)[8], node.interactive) &&
         read_input_kind((*m)[9], node.input_kind);
}

bool read_rect(const Json& value, HostRect& rect) {
  const auto m = record_members(value, kRectMembers);
  return m && read_number((*m)[0], rect.left) && read_number((*m)[1], rect.top) &&
         read_number((*m)[2], rect.right) && read_number((*m)[3], rect.bottom);
}

}  // namespace

std::variant<HostSnapshot, BrowserErrorCode> parse_host_snapshot(std::string_view json) {
  const std::optional<Json> value = json_parse_keeping_duplicates(json);
  if (!value) return kRefused;
  const auto m = record_members(*value, kSnapshotMembers);
  if (!m) return kRefused;
  HostSnapshot snapshot;
  if (!read_text((*m)[0], snapshot.title) || !read_text((*m)[1], snapshot.url) || !(*m)[2]->is_array())
    return kRefused;
  snapshot.nodes.resize((*m)[2]->size());
  for (std::size_t i = 0; i < snapshot.nodes.size(); ++i)
    if (!read_node((*(*m)[2])[i], snapshot.nodes[i])) return kRefused;
  return snapshot;
}

std::variant<std::vector<HostRect>, BrowserErrorCode> parse_redaction_rects(std::string_view json) {
  const std::optional<Json> value = json_parse_keeping_duplicates(json);
  if (!value || !value->is_array()) return kRefused;
  std::vector<HostRect> rects(value->size());
  for (std::size_t i = 0; i < rects.size(); ++i)
    if (!read_rect((*value)[i], rects[i])) return kRefused;
  return rects;
}

std::variant<bool, BrowserErrorCode> parse_act_result(std::string_view json) {
  constexpr std::string_view kSpace = " \t\n\r";
  const std::size_t first = json.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return kRefused;
  const std::string_view word = json.substr(first, json.find_last_not_of(kSpace) - first + 1);
  if (word == "true") return true;
  if (word == "false") return false;
  return kRefused;
}

}  // namespace zarim::runner
