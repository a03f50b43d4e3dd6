#pragma once
// The generated application context: the whole configuration, compiled in, built
// once at start-up on its own thread and read-only afterwards. The shell creates
// the window from it, serves the web interface under its policy and checks every
// IPC command against its authority.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "desktop/assets/asset_table.h"
#include "desktop/config/app_identity.h"
#include "desktop/config/permissions.h"
#include "desktop/src/lib/json.h"
#include "desktop/src/lib/result.h"

namespace zarim::config {

struct WindowConfig {
  std::string label;
  bool create_at_start = true;
  std::string page;  // served from the embedded assets
  std::string title;
  double width = 0, height = 0;          // logical pixels
  double min_width = 0, min_height = 0;  // logical pixels
  std::optional<double> max_width, max_height;
  std::optional<std::pair<double, double>> position;  // none: centred
  bool centered = true;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool visible = true, focused = true, focusable = true, decorated = true, shadow = true;
  bool fullscreen = false, maximized = false, transparent = false, always_on_top = false,
       always_on_bottom = false, visible_on_all_workspaces = false, content_protected = false,
       skip_taskbar = false;
  std::optional<std::string> theme;  // none: follow the system appearance
  std::optional<std::string> user_agent;
  std::optional<std::string> parent;
  std::optional<std::string> proxy_url;
  bool native_drag_drop = false;  // drops reach the page as page events
  bool devtools = false;
};

struct ParsedUrl {
  std::string text;
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  std::string path;
};

struct BuildSettings {
  ParsedUrl development_url;
  std::string web_source_folder;
};

struct PackagingSettings {
  std::vector<std::string> icons;
  std::vector<std::string> companion_programs;
  std::string minimum_macos_version;
};

struct GeneratedContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string production_csp;
  std::string development_csp;
  std::vector<std::string> capabilities;
  BuildSettings build;
  PackagingSettings packaging;
  std::unordered_map<std::string, Json> plugins;
  PackageInfo package;
  std::span<const std::uint8_t> default_window_icon;  // RGBA, 1024 x 1024
  assets::EmbeddedAssets assets;
  PermissionAuthority authority;
};

// Builds the context from the compiled-in values and the asset table. No I/O, no
// error result.
GeneratedContext generate_app_context(assets::AssetTableData assets);

// The result slot the configuration thread fills.
struct ContextSlot {
  std::mutex lock;
  std::optional<GeneratedContext> value;
};

// The configuration thread's body: builds the context and stores it in the slot,
// replacing any earlier value; the thread's reference to the slot ends with it.
void build_generated_context(assets::AssetTableData assets, std::shared_ptr<ContextSlot> slot);

// Runs build_generated_context on a thread of its own with an 8 MiB stack, joins
// it at once and takes the context out of the slot. Fails when the thread cannot
// be started or ends without storing a context.
Result<GeneratedContext> build_context_on_config_thread(assets::AssetTableData assets);

inline constexpr std::size_t kConfigThreadStackBytes = 8 * 1024 * 1024;

}  // namespace zarim::config
