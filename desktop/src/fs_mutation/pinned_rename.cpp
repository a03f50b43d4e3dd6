/*
 * Renames workspace objects relative to held directory handles and proves, against a pinned
 * handle, that the right object moved. rename_pinned_object validates the names, checks the
 * source, moves, checks the destination and flushes both directories. A failure after the move
 * leads to an undo where one is possible and to a record of where the object now is. Moves that
 * must not replace anything go through move_name_exclusively, which can fall back to a hard link
 * for regular files. exchange_pinned_objects follows the same order for two names in one
 * directory. The handles stay the caller's and are never closed here.
 */
#include "desktop/src/fs_mutation/pinned_rename.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

#include "desktop/src/workspace_fs/file_identity.h"
#include "desktop/src/workspace_fs/path_text.h"
#include "desktop/src/workspace_fs/read_bounded.h"

namespace zarim {

namespace {

constexpr std::string_view kReplaceNotUndone =
    "A replacing rename is not undone: the object it replaced is gone, so the new object stays "
    "under the destination name.";

// The rollback record once the undo was tried (`undo_error`: its errno, 0
// when it was done; the two directories are then flushed).
Json undo_record(int undo_error, int first_dir, int second_dir, const std::string& source_name,
                 const std::string& destination_name, FsOps& ops) {
  Json record = Json::object();
  // A failed undo changed no names, so nothing is flushed. A null rollbackSyncCode thus means "not
  // tried" beside rolledBack false, and "flushed" beside rolledBack true.
  if (undo_error != 0) {
    record["rolledBack"] = false;
    record["restoreError"] = IoFailure::from_errno(undo_error).describe();
    record["rollbackSyncCode"] = nullptr;
  } else {
    // The undo is itself a change of names and needs its own flush. If that fails, rolledBack
    // stays true and the code is reported separately.
    Status flushed = sync_directory_pair(first_dir, second_dir, ops);
    record["rolledBack"] = true;
    record["restoreError"] = nullptr;
    record["rollbackSyncCode"] = flushed.ok() ? Json(nullptr) : Json(flushed.error().code);
  }
  // File names are raw bytes while JSON text is UTF-8, so the recorded name can differ from the
  // real one when its bytes are not valid UTF-8.
  record["sourceName"] = utf8_lossy(source_name);
  record["destinationName"] = utf8_lossy(destination_name);
  return record;
}

// A record of an undo that was not made: the object stays under the
// destination name, for the reason given.
Json not_rolled_back(const std::string& source_name, const std::string& destination_name,
                     std::string why) {
  Json record = Json::object();
  record["rolledBack"] = false;
  record["restoreError"] = std::move(why);
  record["rollbackSyncCode"] = nullptr;
  record["sourceName"] = utf8_lossy(source_name);
  record["destinationName"] = utf8_lossy(destination_name);
  return record;
}

// The rollback record of a failed post-check or flush. Without `replace` the
// reverse move is exclusive, so it never overwrites whatever took the source
// name in the meantime.
Json roll_back(int source_dir, const std::string& source_name, int destination_dir,
               const std::string& destination_name, int pinned, bool replace, FsOps& ops) {
  if (replace) return not_rolled_back(source_name, destination_name, std::string(kReplaceNotUndone));
  // Source and destination are swapped to move the object back. The pinned handle goes along
  // because the hard link fallback needs it.
  const ExclusiveMove undo = move_name_exclusively(destination_dir, destination_name, source_dir,
                                                   source_name, pinned, ops);
  if (!undo.done()) return not_rolled_back(source_name, destination_name, undo.describe());
  // The 0 states that the undo is done; undo_record then flushes both directories.
  return undo_record(0, destination_dir, source_dir, source_name, destination_name, ops);
}

// The link path's failures in the log: what the call says cannot carry it.
void log_exclusive_move(const ExclusiveMove& move, const std::string& from_name,
                        const std::string& to_name) {
  std::fprintf(stderr, "zarim: moving %s to %s in a workspace: %s\n", utf8_lossy(from_name).c_str(),
               utf8_lossy(to_name).c_str(), move.describe().c_str());
}

bool same_object(const struct stat& a, const struct stat& b) {
  // Inode numbers repeat across file systems, so the device must match too. Two hard links to one
  // file compare equal, which the link fallback relies on.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `name` (not followed) denotes the object of `expected`.
bool names_object(int directory, const std::string& name, const struct stat& expected,
                  FsOps& ops) {
  struct stat status {};
  // A failed lookup counts as "no", so a vanished name and a replaced one are treated alike.
  return ops.stat_at(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
         same_object(status, expected);
}

// Takes a link just made away again, but only while both names denote one
// object: that object then keeps its old name and loses nothing.
bool undo_link(int from_dir, const std::string& from_name, int to_dir, const std::string& to_name,
               FsOps& ops) {
  // The old name is read afresh and not compared with the pinned object, because the source may
  // have been swapped before the link was made. If the link caught a newcomer Q, both names denote
  // Q, and removing the new one leaves Q under its old name.
  struct stat old_name {};
  if (ops.stat_at(from_dir, from_name.c_str(), &old_name, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return names_object(to_dir, to_name, old_name, ops) &&
         ops.unlink_at(to_dir, to_name.c_str(), 0) == 0;
}

// The hard link's answers where the file system (or this file, at its link
// limit) gives no second name.
bool links_refused(int error_number) {
  // EEXIST is left out on purpose of the result: a taken name must stay a name clash and not pass
  // for missing link support.
  return error_number == EPERM || error_number == EOPNOTSUPP || error_number == ENOSYS ||
         error_number == EMLINK;
}

int exchange_names(int directory, const std::string& first, const std::string& second,
                   FsOps& ops) {
  if (name_holds_nul(first) || name_holds_nul(second)) return EINVAL;
  // The swap is atomic and needs both names to exist, so neither name is ever missing in between.
  if (ops.rename_at(directory, first.c_str(), directory, second.c_str(), RENAME_EXCHANGE) != 0) {
    return errno;
  }
  return 0;
}

// Exchanging back is the undo: it moves nothing over anything that was not
// already there.
Json exchange_back(int directory, const std::string& first, const std::string& second,
                   FsOps& ops) {
  // An exchange is its own inverse. The directory is passed twice, which sync_directory_pair
  // flushes only once.
  return undo_record(exchange_names(directory, second, first, ops), directory, directory, first,
                     second, ops);
}

// Step 3's refusal: nothing changed.
ApiError rename_refused(std::string_view code, int error_number) {
  const IoFailure failure = IoFailure::from_errno(error_number);
  return api_error_with_owned_message(
      code, "Unable to atomically rename the workspace object: " + failure.describe(),
      Json{{"kind", failure.kind_name()}});
}

// An exclusive move that did not complete, as the rename's own outcomes: a
// refusal that changed nothing keeps step 3's codes (a name taken is
// "destination_exists"; a file system with no exclusive step is the rename's
// own refusal, its limit in the log), a link taken away again after the
// source name changed is step 2's; a link that stays is the identity check's
// failure with the record of where the object is.
ApiError exclusive_move_error(const ExclusiveMove& move, const std::string& source_name,
                              const std::string& destination_name) {
  using Step = ExclusiveMove::Step;
  // At these two steps no new name was made, so a plain refusal is accurate.
  if (move.step == Step::kRename || move.step == Step::kLink) {
    // When the fallback was refused as well, the rename's errno is shown: EINVAL from the rename
    // and then EPERM from the link reports EINVAL. If the link failed for another reason, such as
    // EIO, that error is shown instead.
    const int shown = move.no_exclusive_step() ? (move.rename_error != 0 ? move.rename_error : move.error)
                                               : move.error;
    return rename_refused(move.error == EEXIST ? "destination_exists" : "atomic_commit_failed", shown);
  }
  // The new name is gone again, so the object kept its old name. A failed check then means that
  // the source changed, and a failed unlink is reported with its errno.
  if (move.link_undone) {
    if (move.step == Step::kCheck) {
      return new_api_error("source_identity_changed",
                           "The workspace mutation source no longer names the pinned object.");
    }
    return rename_refused("atomic_commit_failed", move.error);
  }
  // Here the new name remains, so the caller gets the record of it instead of a plain refusal.
  return api_error_with_details("post_commit_identity_changed",
                                "The renamed workspace object did not preserve the approved identity.",
                                not_rolled_back(source_name, destination_name, move.describe()));
}

}  // namespace

Status validate_rename_component(std::string_view name, std::string_view label) {
  // With "..", a slash or an empty name, a lookup relative to the held directory could leave it or
  // denote the directory itself.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return api_error_from_message(
        "platform_mutation_not_verified",
        "The " + std::string(label) + " must be one validated workspace path component.");
  }
  if (name.find('\0') != std::string_view::npos) {
    return api_error_from_message("platform_mutation_not_verified",
                                  "The " + std::string(label) + " contains an invalid NUL byte.");
  }
  return ok_status();
}

Status verify_named_identity(int directory, const std::string& name, int pinned,
                             std::string_view code, std::string_view message, FsOps& ops) {
  struct stat status {};
  if (name_holds_nul(name)) {
    return io_api_error_errno("Unable to verify the renamed workspace object", EINVAL);
  }
  // Looks at the name itself. A link put in the object's place must not pass by pointing at the
  // pinned object.
  if (ops.stat_at(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return io_api_error_errno("Unable to verify the renamed workspace object", errno);
  }
  ZARIM_ASSIGN_OR_RETURN(FileIdentity pinned_identity, file_identity_of_handle(pinned));
  // The open handle keeps its inode from being reused, so equal identities mean the same object
  // and not a successor with a recycled number.
  if (file_identity_of_stat(status) != pinned_identity) return new_api_error(code, message);
  return ok_status();
}

int renameat_nofollow(int from_dir, const std::string& from_name, int to_dir,
                      const std::string& to_name, bool replace, FsOps& ops) {
  // Single names relative to held handles: no link is resolved on either side.
  if (name_holds_nul(from_name) || name_holds_nul(to_name)) return EINVAL;
  // RENAME_NOREPLACE has the kernel test and take the name in one step and answer EEXIST if it is
  // taken. A separate check beforehand would leave a gap.
  const unsigned flags = replace ? 0u : RENAME_NOREPLACE;
  if (ops.rename_at(from_dir, from_name.c_str(), to_dir, to_name.c_str(), flags) != 0) {
    return errno;
  }
  return 0;
}

bool rename_flags_refused(int error_number) {
  // EINVAL is ambiguous: rename also returns it for moving a directory into its own subtree. That
  // is why describe() mentions both readings.
  return error_number == EINVAL || error_number == ENOSYS || error_number == EOPNOTSUPP;
}

bool ExclusiveMove::no_exclusive_step() const {
  // The step decides what an errno means: EPERM from the link says that links are not offered,
  // while EPERM from the rename is an ordinary refusal.
  return (step == Step::kRename && rename_flags_refused(error)) ||
         (step == Step::kLink && links_refused(error));
}

std::string ExclusiveMove::describe() const {
  if (step == Step::kRename && no_exclusive_step()) {
    return "the file system refused an exclusive rename (" + IoFailure::from_errno(error).describe() +
           "): it takes no rename flags, as NFS, 9p and many FUSE file systems, or the move is "
           "impossible (a folder into itself); a folder has no other step that never replaces what "
           "holds its new name, so nothing was changed";
  }
  if (step == Step::kLink && no_exclusive_step()) {
    return "the file system takes no rename flags (" + IoFailure::from_errno(rename_error).describe() +
           ") and no hard link (" + IoFailure::from_errno(error).describe() +
           "): it offers no step that gives a file a new name without the risk of replacing "
           "another, so nothing was changed";
  }
  std::string words;
  // A failed check has no errno, since error was reset to 0 after the link succeeded, so the text
  // comes from the step.
  if (step == Step::kCheck) {
    words = "after the hard link to the new name, a name no longer denoted the pinned object";
  } else {
    words = IoFailure::from_errno(error).describe();
    if (step == Step::kUnlink) words = "the old name could not be unlinked after the hard link: " + words;
  }
  // Only these two steps come after the link exists, so only they need to say whether the new name
  // is still there.
  if (step == Step::kCheck || step == Step::kUnlink) {
    words += link_undone ? "; the new name was taken away again"
                         : "; the new name could not be taken away again and stays";
  }
  return words;
}

// Tries the exclusive rename first and, where its flags are refused, links the new name and
// unlinks the old one. The returned step is the one that failed, or kDone. During the fallback the
// file has two names for a moment, so an interruption can leave it with both but not with none.
ExclusiveMove move_name_exclusively(int from_dir, const std::string& from_name, int to_dir,
                                    const std::string& to_name, int pinned, FsOps& ops) {
  ExclusiveMove move;
  move.step = ExclusiveMove::Step::kRename;
  move.error = renameat_nofollow(from_dir, from_name, to_dir, to_name, /*replace=*/false, ops);
  if (move.error == 0) {
    move.step = ExclusiveMove::Step::kDone;
    return move;
  }
  struct stat object {};
  // Only a refusal of the flags justifies the fallback; after EEXIST or EIO the rename's answer
  // stands. Directories cannot be hard linked, so they stop here too.
  if (!rename_flags_refused(move.error) || ops.fstat_fd(pinned, &object) != 0 ||
      !S_ISREG(object.st_mode)) {
    return move;
  }

  // Per call, never remembered: a verdict kept by a name would outlive the
  // folder it was made for.
  move.rename_error = move.error;
  move.step = ExclusiveMove::Step::kLink;
  // Link creation fails with EEXIST when the new name is taken, so this path does not overwrite
  // either.
  if (ops.link_at(from_dir, from_name.c_str(), to_dir, to_name.c_str()) != 0) {
    move.error = errno;
    return move;
  }
  // The old name goes only while both denote the pinned object.
  move.error = 0;
  // The link went by name, so the new name may have caught a swapped-in object, and the old name
  // may have changed since. Unlinking after either would remove something other than the pinned
  // object's spare name.
  if (!names_object(to_dir, to_name, object, ops) || !names_object(from_dir, from_name, object, ops)) {
    move.step = ExclusiveMove::Step::kCheck;
    move.link_undone = undo_link(from_dir, from_name, to_dir, to_name, ops);
    return move;
  }
  if (ops.unlink_at(from_dir, from_name.c_str(), 0) != 0) {
    move.step = ExclusiveMove::Step::kUnlink;
    // Kept before undo_link, whose own calls may overwrite errno.
    move.error = errno;
    move.link_undone = undo_link(from_dir, from_name, to_dir, to_name, ops);
    return move;
  }
  move.step = ExclusiveMove::Step::kDone;
  return move;
}

int fsync_retrying(int fd, FsOps& ops) {
  while (ops.fsync_fd(fd) != 0) {
    // A signal can interrupt the flush before it is done, so only other errors end the loop.
    if (errno != EINTR) return errno;
  }
  return 0;
}

Status fsync_directory(int directory, FsOps& ops) {
  if (int e = fsync_retrying(directory, ops); e != 0) {
    return io_api_error_errno("Unable to flush workspace directory metadata", e);
  }
  return ok_status();
}

Status sync_directory_pair(int first, int second, FsOps& ops) {
  // If the first flush fails, the second is skipped and the first error is returned.
  ZARIM_TRY(fsync_directory(first, ops));
  // This compares descriptor numbers: one directory held through two descriptors is flushed twice,
  // which costs time but changes nothing.
  if (second != first) ZARIM_TRY(fsync_directory(second, ops));
  return ok_status();
}

// On success the object is under the new name and both directories are flushed. After an error
// past the move itself, the details say whether it was moved back or where it stayed.
Status rename_pinned_object(int source_dir, const std::string& source_name, int pinned,
                            int destination_dir, const std::string& destination_name, bool replace,
                            FsOps& ops) {
  ZARIM_TRY(validate_rename_component(source_name, "source name"));
  ZARIM_TRY(validate_rename_component(destination_name, "destination name"));
  // A rename takes a name and not a handle, so the name must first be shown to denote the pinned
  // object.
  ZARIM_TRY(verify_named_identity(
      source_dir, source_name, pinned, "source_identity_changed",
      "The workspace mutation source no longer names the pinned object.", ops));

  if (replace) {
    // Whatever holds the destination name is replaced in one step and cannot be brought back, so
    // roll_back leaves later failures of this branch in place.
    if (int e = renameat_nofollow(source_dir, source_name, destination_dir, destination_name, true,
                                  ops);
        e != 0) {
      return rename_refused("atomic_commit_failed", e);
    }
  } else if (ExclusiveMove move = move_name_exclusively(source_dir, source_name, destination_dir,
                                                        destination_name, pinned, ops);
             !move.done()) {
    const bool name_taken = move.error == EEXIST;
    // Logs what the returned code cannot express. A rename failing with EIO is not logged, nor is
    // a link failing with EEXIST. A link failing with EIO is, and so is a folder whose rename
    // flags were refused.
    if ((move.step != ExclusiveMove::Step::kRename && !name_taken) || move.no_exclusive_step()) {
      log_exclusive_move(move, source_name, destination_name);
    }
    return exclusive_move_error(move, source_name, destination_name);
  }

  // Covers the gap between the first check and the rename: an object swapped in there has been
  // moved by mistake and is now sent back.
  if (Status moved = verify_named_identity(
          destination_dir, destination_name, pinned, "post_commit_identity_changed",
          "The renamed workspace object did not preserve the approved identity.", ops);
      !moved.ok()) {
    ApiError error = moved.take_error();
    // Any details of the check itself give way to the rollback record.
    error.details = roll_back(source_dir, source_name, destination_dir, destination_name, pinned,
                              replace, ops);
    return error;
  }

  // Until both directories are flushed, a crash could lose or half-apply the rename, so a failed
  // flush counts as a failed move.
  if (Status flushed = sync_directory_pair(source_dir, destination_dir, ops); !flushed.ok()) {
    Json record = roll_back(source_dir, source_name, destination_dir, destination_name, pinned,
                            replace, ops);
    // The cause is added after the undo, next to rollbackSyncCode, so the original flush failure
    // and that of the undo stay apart.
    record["causeCode"] = flushed.error().code;
    return api_error_with_details(
        "namespace_sync_failed",
        "The rename could not be durably flushed and was rolled back when possible.",
        std::move(record));
  }
  return ok_status();
}

Status exchange_pinned_objects(int directory, const std::string& first, int first_pinned,
                               const std::string& second, int second_pinned, FsOps& ops) {
  ZARIM_TRY(validate_rename_component(first, "source name"));
  ZARIM_TRY(validate_rename_component(second, "destination name"));
  constexpr std::string_view kChanged = "The workspace mutation source no longer names the pinned object.";
  // Both names are checked before anything moves, so a mismatch on either leaves the directory as
  // it was.
  ZARIM_TRY(verify_named_identity(directory, first, first_pinned, "source_identity_changed", kChanged, ops));
  ZARIM_TRY(verify_named_identity(directory, second, second_pinned, "source_identity_changed", kChanged, ops));

  if (int e = exchange_names(directory, first, second, ops); e != 0) {
    const IoFailure failure = IoFailure::from_errno(e);
    // A missing exchange feature gets its own code, so callers can tell it from a failure of the
    // exchange itself. Nothing has changed in either case.
    const bool unsupported = e == EINVAL || e == ENOSYS || e == EOPNOTSUPP;
    return api_error_with_owned_message(
        unsupported ? "rename_exchange_unsupported" : "atomic_commit_failed",
        "Unable to atomically rename the workspace object: " + failure.describe(),
        Json{{"kind", failure.kind_name()}});
  }

  constexpr std::string_view kMoved = "The renamed workspace object did not preserve the approved identity.";
  // After the swap each object must be under the other's name: the first handle is compared with
  // the second name, then the reverse.
  Status moved = verify_named_identity(directory, second, first_pinned, "post_commit_identity_changed",
                                       kMoved, ops);
  // The second check runs only if the first passed, so the first error is the one kept.
  if (moved.ok()) {
    moved = verify_named_identity(directory, first, second_pinned, "post_commit_identity_changed",
                                  kMoved, ops);
  }
  if (!moved.ok()) {
    ApiError error = moved.take_error();
    // The undo goes by name and swaps back whatever the two names hold now, including an object
    // that slipped in.
    error.details = exchange_back(directory, first, second, ops);
    return error;
  }

  // Both names are in one directory, so one flush covers the whole exchange.
  if (Status flushed = fsync_directory(directory, ops); !flushed.ok()) {
    Json record = exchange_back(directory, first, second, ops);
    record["causeCode"] = flushed.error().code;
    return api_error_with_details(
        "namespace_sync_failed",
        "The rename could not be durably flushed and was rolled back when possible.",
        std::move(record));
  }
  return ok_status();
}

Result<std::string> check_expected_sha256(int handle, std::uint64_t max_bytes) {
  // Returns the digest without comparing it; the caller holds it against the approved one. Reading
  // stops at max_bytes, which bounds the work on a huge or growing file.
  Result<std::string> digest = sha256_bounded(handle, max_bytes);
  if (!digest.ok()) {
    // Only the size error is renamed for destructive operations; read errors pass through
    // unchanged. The message names 8 MiB as fixed text, so it fits a max_bytes of 8 * 1024 * 1024
    // = 8388608.
    if (digest.error().code == "existing_file_too_large") {
      return api_error_with_details(
          "file_too_large_for_cas",
          "Destructive file operations are limited to files no larger than 8 MiB in v1.",
          Json{{"maxBytes", max_bytes}});
    }
    return digest.take_error();
  }
  return digest;
}

ApiError file_changed_error(std::string actual_sha256) {
  // The actual digest goes back to the caller, who can then see which content was found instead of
  // the approved one.
  return api_error_with_details(
      "file_changed",
      "The file no longer matches expectedSha256; the destructive operation was not applied.",
      Json{{"actualSha256", std::move(actual_sha256)}});
}

}  // namespace zarim
