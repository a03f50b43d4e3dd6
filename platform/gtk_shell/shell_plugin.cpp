/*
 * Cuts a plugin key into two views of the caller's string, which must outlive them.
 */
#include "platform/gtk_shell/shell_plugin.h"

namespace zarim {

std::optional<PluginCommandKey> split_plugin_command(std::string_view key) {
  constexpr std::string_view kPrefix = "plugin:";
  if (!key.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = key.substr(kPrefix.size());
  // The first bar divides, so "plugin:a|b|c" yields "a" and "b|c".
  size_t bar = rest.find('|');
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size()) return std::nullopt;
  return PluginCommandKey{rest.substr(0, bar), rest.substr(bar + 1)};
}

}  // namespace zarim
