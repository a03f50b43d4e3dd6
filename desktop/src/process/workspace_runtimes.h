#pragma once
// Whether a Node.js and a Python runtime can be found for a workspace, from
// file metadata and canonical paths alone: no file is opened and no process
// started, so versions are never verified.

#include <filesystem>
#include <string_view>
#include <vector>

#include "desktop/src/lib/json.h"
#include "desktop/src/process/trusted_path.h"

namespace zarim {

struct RuntimeDetection {
  std::string_view id;  // "node", "python"
  bool detected = false;
};

// For each runtime, the first trusted search entry and program name (node;
// python3, python) whose canonical target is a regular file with an execute
// bit, where neither the entry, its canonical form nor the target lies within
// `workspace_root`.
std::vector<RuntimeDetection> detect_workspace_runtimes(
    const std::filesystem::path& workspace_root,
    const TrustedPathSources& sources = current_trusted_path_sources());

// {"runtimes": [{"id","detected","versionVerified","bundled"}...],
//  "processesStarted": false, "executionAuthorityGranted": false}
Json workspace_runtimes_json(const std::vector<RuntimeDetection>& runtimes);

}  // namespace zarim
