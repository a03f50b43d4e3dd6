#include "desktop/src/process/command_presets.h"
#include "desktop/src/receipts/grant_commands.h"
#include "desktop/src/state/workspace_registry.h"

namespace zarim {

// Grant creation names presets of the command table; availability is
// resolved afresh for the workspace, as the preset listing does.
MissionPresetCatalog command_preset_catalog() {
  MissionPresetCatalog catalog;
  catalog.exists = [](std::string_view id) { return find_command_preset(id).ok(); };
  catalog.describe = [](const WorkspaceSession& session) {
    std::vector<MissionPresetStatus> out;
    for (const CommandPresetStatus& status : describe_command_presets(session.root).presets) {
      MissionPresetStatus item;
      item.id = std::string(status.preset->id);
      item.display = std::string(status.preset->display);
      for (std::string_view arg : status.preset->argv) item.argv.emplace_back(arg);
      item.available = status.available;
      out.push_back(std::move(item));
    }
    return out;
  };
  return catalog;
}

}  // namespace zarim
