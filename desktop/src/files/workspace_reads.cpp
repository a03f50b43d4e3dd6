/*
 * Reads one workspace file as source text, as a normalized image or as a base64 artifact. Each
 * read takes the workspace's read lock, opens the file through the shared helper, refuses it by
 * the size on its handle, and then reads with the same limit again. Only after that are the bytes
 * hashed and turned into a record. Errors return early at each step, and the guard, the descriptor
 * and the buffers are released by their destructors.
 */
#include "desktop/src/files/workspace_reads.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <span>

#include "desktop/src/files/file_extensions.h"
#include "desktop/src/files/image_normalizer.h"
#include "desktop/src/files/source_text.h"
#include "desktop/src/lib/crypto.h"
#include "desktop/src/workspace_fs/anchored_directory.h"
#include "desktop/src/workspace_fs/file_metadata.h"
#include "desktop/src/workspace_fs/path_text.h"
#include "desktop/src/workspace_fs/read_bounded.h"
#include "desktop/src/workspace_fs/relative_path.h"

namespace zarim {
namespace {

// The file of one read, open, with the status of its handle.
struct OpenedFile {
  WorkspaceFileTarget target;
  UniqueFd fd;
  // Taken from the open descriptor, so it describes the file being read even if the path comes to
  // name another one.
  struct stat status {};

  std::uint64_t size() const { return static_cast<std::uint64_t>(status.st_size); }
  std::string path_text() const { return relative_path_text(target.relative_path); }
  std::string filename() const { return utf8_lossy(target.file_name); }
};

// The shared steps after the lock: validate the path, walk to its parent,
// let the body check the file name, open the file without following a link,
// and read the handle's status.
Result<OpenedFile> open_for_read(const WorkspaceSession& workspace, std::string_view path,
                                 const std::function<Status(std::string_view)>& check_name,
                                 std::string_view inspect_context) {
  ZARIM_TRY(validate_safe_relative_path(path));
  ZARIM_ASSIGN_OR_RETURN(WorkspaceFileTarget target,
                         resolve_workspace_file_target(workspace, path, /*create_parents=*/false));
  // Runs before the open, so an unsupported extension is refused without touching the file itself.
  // The text read passes nullptr, which leaves the function empty and skips the check.
  if (check_name) ZARIM_TRY(check_name(target.file_name));
  ZARIM_ASSIGN_OR_RETURN(UniqueFd fd, open_workspace_file_nofollow(target));
  ZARIM_ASSIGN_OR_RETURN(struct stat status, stat_handle(fd.get(), inspect_context));
  return OpenedFile{std::move(target), std::move(fd), status};
}

std::optional<std::string> modified_at(const struct stat& status) {
  return format_modified_at(status.st_mtim.tv_sec, status.st_mtim.tv_nsec);
}

// A view without a copy; the string has to outlive it.
std::span<const std::uint8_t> as_bytes(const std::string& data) {
  return {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()};
}

// Compares the code string, so if read_bounded's code changed, its own error would reach the
// caller untranslated.
bool is_existing_file_too_large(const ApiError& error) { return error.code == "existing_file_too_large"; }

// The size is left out when the file outgrew the limit during the read, since the status from the
// open no longer tells it.
ApiError file_too_large(std::optional<std::uint64_t> size_bytes) {
  Json details = Json::object();
  if (size_bytes) details["sizeBytes"] = *size_bytes;
  details["maxBytes"] = kTextHardReadLimit;
  return api_error_with_details("file_too_large", "The file exceeds the hard read limit.", std::move(details));
}

ApiError image_size_out_of_range() {
  return api_error_with_details("image_size_out_of_range", "The image is outside the bounded vision size.",
                                Json{{"maxBytes", kMaxImageFileBytes}});
}

ApiError artifact_size_out_of_range(std::optional<std::uint64_t> size_bytes) {
  Json details = Json::object();
  if (size_bytes) details["sizeBytes"] = *size_bytes;
  details["maxBytes"] = kMaxArtifactFileBytes;
  return api_error_with_details("artifact_size_out_of_range",
                                "The artifact is outside the bounded extraction size.", std::move(details));
}

// read_bounded with its size error replaced by the body's own.
Result<std::string> read_whole(int fd, std::uint64_t limit, const std::function<ApiError()>& grew) {
  // The caller has already compared the size on the handle, but the file can grow after that, so
  // the limit is applied again while reading. Errors other than the size error pass through
  // unchanged.
  Result<std::string> data = read_bounded(fd, limit);
  if (!data.ok() && is_existing_file_too_large(data.error())) return grew();
  return data;
}

}  // namespace

std::uint64_t effective_text_max_bytes(std::optional<std::uint64_t> max_bytes) {
  if (!max_bytes) return kDefaultTextMaxBytes;
  // A request for 0 becomes 1 and one above the hard limit becomes that limit, so no value is
  // refused.
  return std::clamp<std::uint64_t>(*max_bytes, 1, kTextHardReadLimit);
}

Result<WorkspaceTextFile> read_workspace_text_file(const WorkspaceSession& workspace,
                                                   const ReadWorkspaceFileRequest& request) {
  // The guard is a local of the whole function, so the lock is held through opening, reading and
  // decoding.
  ZARIM_ASSIGN_OR_RETURN(WorkspaceRootGuard guard, lock_active_workspace_to_read(workspace));
  ZARIM_ASSIGN_OR_RETURN(OpenedFile file,
                         open_for_read(workspace, request.path, nullptr, "Unable to inspect workspace file handle"));
  if (file.size() > kTextHardReadLimit) return file_too_large(file.size());
  ZARIM_ASSIGN_OR_RETURN(std::string bytes,
                         read_whole(file.fd.get(), kTextHardReadLimit, [] { return file_too_large(std::nullopt); }));

  WorkspaceTextFile record;
  // Hashes the bytes as stored, before decoding and cutting. The digest therefore covers any
  // byte-order mark and the whole file even when the content is truncated.
  record.sha256 = sha256_hex(bytes);
  std::optional<DecodedSourceText> decoded = decode_source_text(bytes);
  if (!decoded) {
    return new_api_error("binary_file_rejected",
                         "Binary and unsupported text encodings cannot be read as source text.");
  }
  // The budget counts bytes of the decoded UTF-8, not of the file, which matters for UTF-16 input.
  // With a budget of 1, a text starting with a two-byte character gives empty content marked as
  // truncated. The cut views decoded->text, so decoded must stay in place until the content is
  // copied.
  const TruncatedText cut = truncate_utf8(decoded->text, effective_text_max_bytes(request.max_bytes));
  record.path = file.path_text();
  record.content = std::string(cut.text);
  record.encoding = std::move(decoded->encoding);
  record.size_bytes = file.size();
  record.truncated = cut.truncated;
  record.modified_at = modified_at(file.status);
  return record;
}

Result<NormalizedImage> read_workspace_image_file(const WorkspaceSession& workspace, std::string_view path) {
  ZARIM_ASSIGN_OR_RETURN(WorkspaceRootGuard guard, lock_active_workspace_to_read(workspace));
  // Only a starting value. open_for_read calls pick_decoder, which either overwrites it or returns
  // an error that ends the read, so the format follows the file's extension and not its content.
  ImageFormat format = ImageFormat::kPng;
  auto pick_decoder = [&format](std::string_view name) -> Status {
    const std::optional<std::string> extension = file_extension(name);
    const std::optional<ImageFormat> chosen = extension ? image_format_for_extension(*extension) : std::nullopt;
    if (!chosen) return image_format_unsupported_error();
    format = *chosen;
    return ok_status();
  };
  ZARIM_ASSIGN_OR_RETURN(OpenedFile file, open_for_read(workspace, path, pick_decoder, "Unable to inspect image"));
  // An empty file gets the same error as one that is too large, and a file that grows during the
  // read gets it too.
  if (file.size() < 1 || file.size() > kMaxImageFileBytes) return image_size_out_of_range();
  ZARIM_ASSIGN_OR_RETURN(std::string bytes, read_whole(file.fd.get(), kMaxImageFileBytes, image_size_out_of_range));

  DecodeContext context;
  ZARIM_ASSIGN_OR_RETURN(NormalizedPng png, normalize_image(format, as_bytes(bytes), context));
  NormalizedImage record;
  record.path = file.path_text();
  record.filename = file.filename();
  // The source fields describe the file as stored, while the digest, size, width and height below
  // belong to the PNG that is returned.
  record.source_size_bytes = file.size();
  record.source_sha256 = sha256_hex(bytes);
  record.normalized_png_size_bytes = png.png.size();
  record.normalized_png_sha256 = sha256_hex(png.png);
  record.width = png.width;
  record.height = png.height;
  record.content_base64 = base64_standard(png.png);
  return record;
}

Result<WorkspaceArtifact> read_workspace_artifact_file(const WorkspaceSession& workspace, std::string_view path) {
  ZARIM_ASSIGN_OR_RETURN(WorkspaceRootGuard guard, lock_active_workspace_to_read(workspace));
  // Filled by check_document while open_for_read runs, so it is set by the time the record takes
  // it. A name without an extension gets the same error as an unsupported one.
  std::string extension;
  auto check_document = [&extension](std::string_view name) -> Status {
    std::optional<std::string> found = file_extension(name);
    if (!found || !is_document_extension(*found)) return artifact_format_unsupported_error();
    extension = std::move(*found);
    return ok_status();
  };
  ZARIM_ASSIGN_OR_RETURN(OpenedFile file, open_for_read(workspace, path, check_document,
                                                         "Unable to inspect workspace artifact handle"));
  // Here the measured size is known and goes into the error, for an empty file as well.
  if (file.size() < 1 || file.size() > kMaxArtifactFileBytes) return artifact_size_out_of_range(file.size());
  ZARIM_ASSIGN_OR_RETURN(std::string bytes, read_whole(file.fd.get(), kMaxArtifactFileBytes,
                                                       [] { return artifact_size_out_of_range(std::nullopt); }));
  WorkspaceArtifact record;
  record.path = file.path_text();
  record.filename = file.filename();
  record.extension = std::move(extension);
  record.size_bytes = file.size();
  // Digest and base64 come from the same unmodified bytes, so decoding the content gives data that
  // matches the digest.
  record.sha256 = sha256_hex(bytes);
  record.content_base64 = base64_standard(bytes);
  return record;
}

}  // namespace zarim
