/*
 * Turns audit events into a JSON document and writes it to a new file in a folder the user picks.
 * The two halves are called in order: support_audit_document serialises, bounds and scans the
 * text, and write_support_audit_export takes the finished text without checking it again. The
 * writer opens the folder once and does its creation and removal relative to that descriptor. File
 * calls go through FsOps, so a caller can substitute its own. Failures come back as coded errors,
 * and a cancelled picker is an ordinary result.
 */
#include "desktop/src/receipts/support_audit_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>

#include "desktop/src/lib/api_error.h"
#include "desktop/src/lib/crypto.h"
#include "desktop/src/lib/unique_fd.h"
#include "desktop/src/security/secret_pattern.h"

namespace zarim {
namespace {

ApiError export_failed(std::string_view message) { return new_api_error("support_audit_export_failed", message); }

ApiError folder_not_directory() {
  return new_api_error("support_audit_folder_invalid",
                       "The selected support export destination is not a local directory.");
}

ApiError folder_unavailable() {
  return new_api_error("support_audit_folder_unavailable", "The selected support export folder is unavailable.");
}

// The first four bytes of a fresh random UUID, in hexadecimal.
std::string fresh_suffix() { return uuid_v4().substr(0, 8); }

// One write may take only part of the data, so the loop drops what was taken and goes on with the
// rest. An interrupted call is repeated. A result of zero counts as failure, since repeating it
// might never end.
bool write_all(FsOps& fs, int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = fs.write_fd(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Only an interruption is retried; another fsync error means the data may not have reached the
// disk.
bool flush(FsOps& fs, int fd) {
  for (;;) {
    if (fs.fsync_fd(fd) == 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

Result<std::string> support_audit_document(const std::vector<AuditEvent>& events, SystemTime generated_at) {
  std::string text;
  try {
    Json document = Json::object();
    document["schemaVersion"] = 1;
    document["product"] = "zarim Code";
    document["generatedAt"] = rfc3339_millis(generated_at);
    document["eventCount"] = events.size();
    Json list = Json::array();
    for (const auto& e : events) list.push_back(serialize_audit_event(e));
    document["events"] = std::move(list);
    // Dumping throws on strings that are not valid UTF-8, which is why the serialisation sits
    // inside the try block.
    text = document.dump(2);
  } catch (const std::exception&) {
    return export_failed("The redacted support audit could not be serialized.");
  }
  // The bound is inclusive: 4,194,304 bytes pass and one more is refused. Checking it first also
  // limits how much text the secret scan has to read.
  if (text.size() > kMaxSupportAuditExportBytes) {
    return new_api_error("support_audit_export_too_large",
                         "The redacted support audit exceeded its export size bound.");
  }
  if (contains_secret(text)) {
    return new_api_error("support_audit_export_sensitive",
                         "The support audit failed its final secret scan and was not exported.");
  }
  return text;
}

std::string support_audit_name_timestamp(SystemTime t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm utc{};
  // gmtime_r ignores the local time zone and fills the caller's own struct, so no static buffer is
  // shared between threads.
  gmtime_r(&seconds, &utc);
  char out[32];
  std::size_t n = std::strftime(out, sizeof out, "%Y%m%d-%H%M%S", &utc);
  return std::string(out, n);
}

std::string support_audit_file_name(std::string_view timestamp, std::string_view suffix) {
  std::string name = "zarim-code-support-audit-";
  name += timestamp;
  name += '-';
  name += suffix;
  name += ".json";
  return name;
}

Result<SupportAuditExportResult> write_support_audit_export(DialogProvider& dialogs, std::string_view document,
                                                            std::uint64_t event_count, FsOps& fs) {
  FolderPickerSpec picker;
  picker.title = std::string(kSupportAuditPickerTitle);
  ZARIM_ASSIGN_OR_RETURN(std::optional<std::string> chosen, dialogs.pick_folder(picker));
  // Cancelling gives the default result: not exported, no name and a count of 0, whatever
  // event_count was passed.
  if (!chosen) return SupportAuditExportResult{};
  if (chosen->empty() || chosen->front() != '/' || name_holds_nul(*chosen)) {
    return new_api_error("support_audit_folder_invalid",
                         "The native folder picker did not return a local filesystem path.");
  }

  struct stat st {};
  // Without following links, a link reports itself rather than its target and so fails the
  // directory test below.
  if (fs.stat_at(AT_FDCWD, chosen->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return folder_unavailable();
  if (!S_ISDIR(st.st_mode)) return folder_not_directory();
  // Held from here on, so the folder cannot be swapped for a link meanwhile.
  UniqueFd dir(fs.open_at(AT_FDCWD, chosen->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
  // These two codes mean the path became a link or another kind of file after the stat, so the
  // answer is the same as if the stat had seen it.
  if (!dir) return errno == ELOOP || errno == ENOTDIR ? folder_not_directory() : folder_unavailable();

  const std::string timestamp = support_audit_name_timestamp(std::chrono::system_clock::now());
  std::string name;
  UniqueFd file;
  // The timestamp stays fixed across attempts and only the suffix changes.
  for (int attempt = 0; attempt < kSupportAuditNameAttempts && !file; ++attempt) {
    name = support_audit_file_name(timestamp, fresh_suffix());
    // O_EXCL turns an existing name into EEXIST instead of overwriting that file. The mode 0666 is
    // narrowed by the process umask.
    file.reset(fs.open_at(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file && errno != EEXIST) return export_failed("The redacted support audit file could not be created.");
  }
  if (!file) {
    return new_api_error("support_audit_export_conflict", "A unique support audit export file could not be created.");
  }
  // The flush is tried only after a complete write, and a failure of either removes the file.
  if (!write_all(fs, file.get(), document) || !flush(fs, file.get())) {
    file.reset();
    fs.unlink_at(dir.get(), name.c_str(), 0);  // a failure to remove changes nothing here
    return export_failed("The redacted support audit file could not be written completely.");
  }
  file.reset();
  return SupportAuditExportResult{true, name, event_count};
}

}  // namespace zarim
