#include "desktop/src/receipts/grant_commands.h"

namespace zarim {

// The command-preset table is not part of this build yet: no preset id is
// known, so a grant can name no preset and "runCommand" cannot be granted.
MissionPresetCatalog command_preset_catalog() {
  MissionPresetCatalog catalog;
  catalog.exists = [](std::string_view) { return false; };
  catalog.describe = [](const WorkspaceSession&) { return std::vector<MissionPresetStatus>{}; };
  return catalog;
}

}  // namespace zarim
