/*
 * Sorts one input line into an error, a script or a call, checking its shape before moving values
 * out. Nesting beyond the parser's bound is carried along as a refusal if it lies in the call's
 * arguments, and otherwise makes the line an error.
 */
#include "desktop/tools/ipc_driver/driver_line.h"

#include <algorithm>
#include <span>

#include "desktop/src/api/request_decoder.h"

namespace zarim {

namespace {
DriverLine line_error(std::string reason) {
  DriverLine out;
  out.error = std::move(reason);
  return out;
}
}  // namespace

DriverLine read_driver_line(std::string_view line) {
  JsonParseFailure failure;
  std::optional<Json> parsed = json_parse_keeping_duplicates(line, &failure);
  std::span<const JsonStep> too_deep;
  if (!parsed) {
    if (!failure.too_deep) return line_error(failure.reason);
    // Only the pruned tree is moved out; failure.too_deep stays set for the tests below, and the
    // span points into its path, so failure must outlive it.
    parsed = std::move(failure.too_deep->pruned);
    too_deep = failure.too_deep->path;
  }
  if (!parsed->is_object()) return line_error(failure.too_deep ? failure.reason : "a line must be a JSON object");
  auto& members = *parsed->get_ptr<Json::object_t*>();
  auto member = [&members](std::string_view name) {
    // The first of duplicate names wins. In {"args":1,"args":[...]} with the second too deep, args
    // sits at 0 but the path starts at 1, so the line is refused.
    return std::find_if(members.begin(), members.end(), [name](const auto& m) { return m.first == name; });
  };
  auto args = member("args");
  if (failure.too_deep) {
    // Nesting beyond the bound inside the arguments is the call's to refuse,
    // as the shell does; anywhere else the line is the driver's to refuse.
    if (args == members.end() || static_cast<std::size_t>(args - members.begin()) != too_deep.front().index) {
      return line_error(failure.reason);
    }
  }
  auto cmd = member("cmd");
  if (auto script = member("script"); script != members.end()) {
    if (cmd != members.end()) return line_error("a line holds \"cmd\" or \"script\", not both");
    if (!script->second.is_object()) return line_error("\"script\" must be an object");
    DriverLine out;
    out.kind = DriverLine::Kind::kScript;
    out.script = std::move(script->second);
    return out;
  }
  if (cmd == members.end() || !cmd->second.is_string()) return line_error("\"cmd\" must be a string");
  auto gone = member("pageGone");
  if (gone != members.end() && !gone->second.is_boolean()) return line_error("\"pageGone\" must be true or false");
  DriverLine out;
  out.kind = DriverLine::Kind::kCall;
  out.page_gone = gone != members.end() && gone->second.get<bool>();
  out.cmd = std::move(cmd->second.get_ref<std::string&>());
  if (args != members.end()) {
    // Must come before args is moved away. For {"cmd":"a","args":[...]} the path's first step is
    // member 1, args itself; subspan(1) drops it, leaving the path within the arguments.
    if (failure.too_deep) out.args_refusal = too_deep_args_text(out.cmd, args->second, too_deep.subspan(1), failure.reason);
    out.args = std::move(args->second);
  }
  return out;
}

}  // namespace zarim
