#pragma once
// The three bounded reads of one file inside an open workspace: source text,
// a normalised image and a document artifact. Each body is blocking (run it
// on a blocking worker), holds the workspace's root lock for its whole
// duration, reaches the file only through the anchored, no-follow walk and
// refuses sensitive paths. Nothing is cached and nothing is written.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/files/read_records.h"
#include "desktop/src/lib/result.h"
#include "desktop/src/state/workspace_registry.h"

namespace zarim {

inline constexpr std::uint64_t kTextHardReadLimit = 8'388'608;
inline constexpr std::uint64_t kDefaultTextMaxBytes = 1'048'576;
inline constexpr std::uint64_t kMaxImageFileBytes = 20'971'520;
inline constexpr std::uint64_t kMaxArtifactFileBytes = 20'971'520;

// The request record of a text read: "workspaceId", "path", "maxBytes"
// (optional). The body uses "path" and "maxBytes".
struct ReadWorkspaceFileRequest {
  std::string workspace_id;
  std::string path;
  std::optional<std::uint64_t> max_bytes;
};

// maxBytes clamped into 1..8 MiB; absent means 1 MiB.
std::uint64_t effective_text_max_bytes(std::optional<std::uint64_t> max_bytes);

// After the common checks: "file_too_large" {"sizeBytes","maxBytes"} (or
// {"maxBytes"} when the file grew while read), "binary_file_rejected".
Result<WorkspaceTextFile> read_workspace_text_file(const WorkspaceSession& workspace,
                                                   const ReadWorkspaceFileRequest& request);

// The extension picks the decoder before anything is opened:
// "image_format_unsupported"; then "image_size_out_of_range" {"maxBytes"} and
// the codes of normalize_image.
Result<NormalizedImage> read_workspace_image_file(const WorkspaceSession& workspace,
                                                  std::string_view path);

// "artifact_format_unsupported" before anything is opened; then
// "artifact_size_out_of_range" {"sizeBytes","maxBytes"} (or {"maxBytes"} when
// the file grew while read). The content is passed on unparsed.
Result<WorkspaceArtifact> read_workspace_artifact_file(const WorkspaceSession& workspace,
                                                       std::string_view path);

}  // namespace zarim
