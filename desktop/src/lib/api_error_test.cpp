/*
 * Checks the exact JSON text of errors and the way input/output failures become messages and kind
 * names. The JSON tests compare whole strings, so a changed member order fails them as well as a
 * changed value. The failure tests cover both sources, an errno and a failure raised by the
 * program, and the last one goes through the kind table row by row.
 */
#include "desktop/src/lib/api_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace zarim {
namespace {

TEST(ApiErrorJson, WithoutDetailsHasTwoMembers) {
  // new_api_error sets no details, so the member must be missing altogether and not null.
  auto e = new_api_error("workspace_not_open", "The workspace is not open in this application session.");
  EXPECT_EQ(json_dump(api_error_to_json(e)),
            R"({"code":"workspace_not_open","message":"The workspace is not open in this application session."})");
}

TEST(ApiErrorJson, MembersInKeyOrderWithDetails) {
  // details was added between code and message, and has to come out there.
  auto e = api_error_with_details("too_many", "Too many.", Json{{"maxOpenWorkspaces", 256}});
  EXPECT_EQ(json_dump(api_error_to_json(e)),
            R"({"code":"too_many","details":{"maxOpenWorkspaces":256},"message":"Too many."})");
}

TEST(ApiErrorJson, NullDetailsAreStillWrittenWhenPresent) {
  // Present-but-null is a value the program chose; absent is never null.
  auto e = api_error_with_details("x", "y", Json());
  EXPECT_EQ(json_dump(api_error_to_json(e)), R"({"code":"x","details":null,"message":"y"})");
}

// The description comes from strerror at run time, so the test does not depend on the C library's
// wording. The suffix is fixed, as ENOENT is 2.
TEST(IoApiError, OsFailureMessageAndKind) {
  auto e = io_api_error_errno("Could not read the file", ENOENT);
  EXPECT_EQ(e.code, "io_error");
  EXPECT_EQ(e.message, std::string("Could not read the file: ") + std::strerror(ENOENT) + " (os error 2)");
  EXPECT_EQ(json_dump(*e.details), R"({"kind":"NotFound"})");
}

// A program failure has no number, so its text must end without the "(os error N)" suffix.
TEST(IoApiError, ProgramRaisedKindKeepsItsName) {
  auto e = io_api_error("Decoding failed", IoFailure::program("InvalidData", "stream did not contain valid UTF-8"));
  EXPECT_EQ(e.message, "Decoding failed: stream did not contain valid UTF-8");
  EXPECT_EQ(json_dump(*e.details), R"({"kind":"InvalidData"})");
}

TEST(IoApiError, KindTable) {
  struct Row { int err; const char* kind; };
  // Repeats the mapping by hand. A case added to the switch needs a row here, since the loop
  // cannot notice a missing one. EDOM and ENOTTY stand for numbers outside the table and must
  // reach the default.
  const Row rows[] = {
      {ENOENT, "NotFound"}, {EPERM, "PermissionDenied"}, {EACCES, "PermissionDenied"},
      {ECONNREFUSED, "ConnectionRefused"}, {ECONNRESET, "ConnectionReset"},
      {EHOSTUNREACH, "HostUnreachable"}, {ENETUNREACH, "NetworkUnreachable"},
      {ECONNABORTED, "ConnectionAborted"}, {ENOTCONN, "NotConnected"}, {EADDRINUSE, "AddrInUse"},
      {EADDRNOTAVAIL, "AddrNotAvailable"}, {ENETDOWN, "NetworkDown"}, {EPIPE, "BrokenPipe"},
      {EEXIST, "AlreadyExists"}, {EAGAIN, "WouldBlock"}, {ENOTDIR, "NotADirectory"},
      {EISDIR, "IsADirectory"}, {ENOTEMPTY, "DirectoryNotEmpty"}, {EROFS, "ReadOnlyFilesystem"},
      {ELOOP, "FilesystemLoop"}, {ESTALE, "StaleNetworkFileHandle"}, {EINVAL, "InvalidInput"},
      {ETIMEDOUT, "TimedOut"}, {ENOSPC, "StorageFull"}, {ESPIPE, "NotSeekable"},
      {EDQUOT, "QuotaExceeded"}, {EFBIG, "FileTooLarge"}, {EBUSY, "ResourceBusy"},
      {ETXTBSY, "ExecutableFileBusy"}, {EDEADLK, "Deadlock"}, {EXDEV, "CrossesDevices"},
      {EMLINK, "TooManyLinks"}, {ENAMETOOLONG, "InvalidFilename"}, {E2BIG, "ArgumentListTooLong"},
      {EINTR, "Interrupted"}, {ENOSYS, "Unsupported"}, {EOPNOTSUPP, "Unsupported"},
      {ENOMEM, "OutOfMemory"}, {EINPROGRESS, "InProgress"}, {ENFILE, "TooManyOpenFiles"},
      {EMFILE, "TooManyOpenFiles"}, {EDOM, "Uncategorized"}, {ENOTTY, "Uncategorized"},
  };
  // The rows share one check, so the message names the errno to tell which of them failed.
  for (const auto& r : rows) EXPECT_EQ(io_error_kind_name(r.err), r.kind) << "errno " << r.err;
}

}  // namespace
}  // namespace zarim
