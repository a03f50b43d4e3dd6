#pragma once
// The command-permission authority: which IPC commands which window may call.
//
// A catalogue of named permissions (per component: "allow-<command>" and
// "deny-<command>", plus named sets) is resolved once, through the single
// capability "main-capability", into an allow-list keyed by command key: the bare
// name for an application command, "plugin:<component>|<command>" for a shell
// command. Every invocation is checked against it before dispatch; the shell's
// HTTP fetch commands also consult the scope their grant names.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/lib/json.h"

namespace zarim::config {

inline constexpr std::string_view kMainCapability = "main-capability";

// The shell's internal channel-data command: exempt from the check.
inline constexpr std::string_view kChannelDataCommand = "plugin:__channel__|fetch";

struct Permission {
  std::string identifier;
  std::vector<std::string> allow;  // command names within the component
  std::vector<std::string> deny;
};

struct PermissionSet {
  std::string identifier;
  std::vector<std::string> permissions;  // "id" within the manifest or "manifest:id"
};

struct PermissionManifest {
  std::vector<Permission> permissions;
  std::vector<PermissionSet> sets;
};

// Manifest key ("__app-acl__", "core", "core:window", "http", ...) to manifest.
using PermissionCatalogue = std::map<std::string, PermissionManifest>;

struct CommandGrant {
  bool local = true;  // only pages the application serves itself
  std::vector<std::string> window_patterns;
  std::vector<std::string> webview_patterns;
  std::optional<std::uint32_t> scope;
};

struct CommandScope {
  std::vector<Json> allow;
  std::vector<Json> deny;
};

struct PermissionAuthority {
  PermissionCatalogue catalogue;
  // Ascending byte order of the key; one grant per key.
  std::map<std::string, std::vector<CommandGrant>> allowed;
  std::map<std::string, std::vector<CommandGrant>> denied;
  std::map<std::uint32_t, CommandScope> scopes;
};

// Builds the catalogue and resolves the capability. Pure; no I/O.
PermissionAuthority build_permission_authority();

// The process-wide authority, built on first use and never changed.
const PermissionAuthority& permission_authority();

struct PermissionDecision {
  bool allowed = false;
  std::optional<std::uint32_t> scope;  // the matching grant's scope, when allowed
  std::string refusal;                 // the rejection text, when refused
};

// "Command <key> not allowed by ACL".
std::string command_not_allowed_text(std::string_view command_key);

// The check the shell makes before dispatch: allowed when a grant for the key is
// local and the page is served by the application (`page_url` begins with the
// application origin), and the window label matches one of its window patterns.
PermissionDecision check_command_permission(const PermissionAuthority& authority,
                                            std::string_view window_label,
                                            std::string_view page_url,
                                            std::string_view command_key);
PermissionDecision check_command_permission(std::string_view window_label,
                                            std::string_view page_url,
                                            std::string_view command_key);

// Whether a URL is on the application's own origin (the origin itself, or it
// followed by "/", "?" or "#").
bool is_application_page(std::string_view page_url);

// Glob match of a window label: "*" any run, "?" one byte, everything else literal.
bool window_pattern_matches(std::string_view pattern, std::string_view label);

// The fetch scope rule: a URL is admitted when no deny value and some allow value
// {"url": <origin>} covers it, i.e. it is that origin exactly or the origin followed
// by "/", "?" or "#" (any path, query and fragment on the origin; never another host,
// port, scheme or user-info).
bool fetch_url_in_scope(const CommandScope& scope, std::string_view url);

}  // namespace zarim::config
