/*
 * Looks for each known runtime by walking the trusted search path and testing its program names in
 * every entry until one fits. detect_workspace_runtimes splits the string from build_trusted_path
 * and asks found about each entry and name; workspace_runtimes_json turns the answers into the
 * reply. A failed path build leaves no entries, so each runtime is then reported as not detected.
 */
#include "desktop/src/process/workspace_runtimes.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <array>
#include <memory>
#include <optional>

#include "desktop/src/process/command_presets.h"

namespace zarim {

namespace {

namespace fs = std::filesystem;

// Only the first name_count names are tried; the rest of the array is filler.
struct Runtime {
  std::string_view id;
  std::array<std::string_view, 2> names;
  std::size_t name_count;
};

constexpr std::array<Runtime, 2> kRuntimes = {{{"node", {"node", ""}, 1}, {"python", {"python3", "python"}, 2}}};

bool outside(const fs::path& path, const fs::path& root) {
  const std::string& text = path.native();
  return !text.empty() && text.front() == '/' && !path_within(path, root);
}

// The workspace test is made at each stage, since a link can lead back in: with root /work/app, an
// entry /usr/local/bin whose node links to /work/app/node passes the first two tests and fails on
// the target.
bool found(const std::string& entry, std::string_view name, const fs::path& root) {
  if (!outside(entry, root)) return false;
  const auto dir = real_path(entry);
  if (!dir || !outside(*dir, root)) return false;
  const auto target = real_path(*dir / std::string(name));
  if (!target || !outside(*target, root)) return false;
  struct stat st {};
  return ::stat(target->c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH));
}

}  // namespace

std::vector<RuntimeDetection> detect_workspace_runtimes(const fs::path& workspace_root,
                                                        const TrustedPathSources& sources) {
  std::vector<std::string> entries;
  if (auto search = build_trusted_path(sources)) {
    std::size_t start = 0;
    while (start < search->size()) {
      std::size_t end = search->find(':', start);
      if (end == std::string::npos) end = search->size();
      entries.push_back(search->substr(start, end - start));
      start = end + 1;
    }
  }
  std::vector<RuntimeDetection> out;
  for (const auto& runtime : kRuntimes) {
    // The id is a view into kRuntimes, which is static, so it outlives the returned vector.
    RuntimeDetection detection{runtime.id, false};
    for (const auto& entry : entries) {
      // The entry is the outer loop: python in an earlier directory is tried before python3 in a
      // later one.
      for (std::size_t i = 0; i < runtime.name_count && !detection.detected; ++i) {
        detection.detected = found(entry, runtime.names[i], workspace_root);
      }
      if (detection.detected) break;
    }
    out.push_back(detection);
  }
  return out;
}

Json workspace_runtimes_json(const std::vector<RuntimeDetection>& runtimes) {
  Json list = Json::array();
  for (const auto& r : runtimes) {
    Json item = Json::object();
    item["id"] = std::string(r.id);
    item["detected"] = r.detected;
    // These flags are constants, not findings: detection reads metadata only.
    item["versionVerified"] = false;
    item["bundled"] = false;
    list.push_back(std::move(item));
  }
  Json out = Json::object();
  out["runtimes"] = std::move(list);
  out["processesStarted"] = false;
  out["executionAuthorityGranted"] = false;
  return out;
}

}  // namespace zarim
