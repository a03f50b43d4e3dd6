/*
 * Builds the error values that commands return and writes them as JSON. An input/output failure
 * first becomes an IoFailure, where a non-zero os_error marks a system failure and zero one raised
 * by the program. io_api_error then joins the context with the failure's text and puts the kind
 * name into the details. The functions keep no state, so they can be called in any order.
 */
#include "desktop/src/lib/api_error.h"

#include <cerrno>
#include <cstring>

namespace zarim {

ApiError new_api_error(std::string_view code, std::string_view message) {
  return ApiError{std::string(code), std::string(message), std::nullopt};
}

// The details count as present even when the Json is null, and are then written as null.
ApiError api_error_with_details(std::string_view code, std::string_view message, Json details) {
  return ApiError{std::string(code), std::string(message), std::move(details)};
}

// Takes the message by value and moves it, which spares a copy of a text built at run time.
ApiError api_error_with_owned_message(std::string_view code, std::string message, Json details) {
  return ApiError{std::string(code), std::move(message), std::move(details)};
}

ApiError api_error_from_message(std::string_view code, std::string message) {
  return ApiError{std::string(code), std::move(message), std::nullopt};
}

// Some numbers share a name, such as EPERM and EACCES, so a name cannot be turned back into its
// errno.
std::string_view io_error_kind_name(int e) {
  switch (e) {
    case ENOENT: return "NotFound";
    case EPERM:
    case EACCES: return "PermissionDenied";
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case EHOSTUNREACH: return "HostUnreachable";
    case ENETUNREACH: return "NetworkUnreachable";
    case ECONNABORTED: return "ConnectionAborted";
    case ENOTCONN: return "NotConnected";
    case EADDRINUSE: return "AddrInUse";
    case EADDRNOTAVAIL: return "AddrNotAvailable";
    case ENETDOWN: return "NetworkDown";
    case EPIPE: return "BrokenPipe";
    case EEXIST: return "AlreadyExists";
    case EAGAIN: return "WouldBlock";  // EWOULDBLOCK is the same number here
    case ENOTDIR: return "NotADirectory";
    case EISDIR: return "IsADirectory";
    case ENOTEMPTY: return "DirectoryNotEmpty";
    case EROFS: return "ReadOnlyFilesystem";
    case ELOOP: return "FilesystemLoop";
    case ESTALE: return "StaleNetworkFileHandle";
    case EINVAL: return "InvalidInput";
    case ETIMEDOUT: return "TimedOut";
    case ENOSPC: return "StorageFull";
    case ESPIPE: return "NotSeekable";
    case EDQUOT: return "QuotaExceeded";
    case EFBIG: return "FileTooLarge";
    case EBUSY: return "ResourceBusy";
    case ETXTBSY: return "ExecutableFileBusy";
    case EDEADLK: return "Deadlock";
    case EXDEV: return "CrossesDevices";
    case EMLINK: return "TooManyLinks";
    case ENAMETOOLONG: return "InvalidFilename";
    case E2BIG: return "ArgumentListTooLong";
    case EINTR: return "Interrupted";
    case ENOSYS:
    // On Linux ENOTSUP has this same number, so it is covered here and a case of its own would not
    // compile.
    case EOPNOTSUPP: return "Unsupported";
    case ENOMEM: return "OutOfMemory";
    case EINPROGRESS: return "InProgress";
    case ENFILE:
    case EMFILE: return "TooManyOpenFiles";
    default: return "Uncategorized";
  }
}

// The number should not be 0: the result would read as a program failure of kind "Other" with an
// empty text.
IoFailure IoFailure::from_errno(int error_number) {
  IoFailure f;
  f.os_error = error_number;
  return f;
}

// os_error stays 0, which makes kind_name and describe use the kind and text given here.
IoFailure IoFailure::program(std::string_view kind, std::string text) {
  IoFailure f;
  f.kind = std::string(kind);
  f.text = std::move(text);
  return f;
}

std::string IoFailure::kind_name() const {
  if (os_error != 0) return std::string(io_error_kind_name(os_error));
  return kind.empty() ? std::string("Other") : kind;
}

std::string IoFailure::describe() const {
  if (os_error == 0) return text;
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* s = strerror_r(os_error, buf, sizeof buf);
  // Uses the returned pointer, as buf may be untouched. ENOENT, number 2, gives "No such file or
  // directory (os error 2)" in the C locale.
  return std::string(s) + " (os error " + std::to_string(os_error) + ")";
}

ApiError io_api_error(std::string_view context, const IoFailure& failure) {
  std::string message(context);
  message += ": ";
  message += failure.describe();
  return ApiError{"io_error", std::move(message), Json{{"kind", failure.kind_name()}}};
}

// The number is passed in, so a caller can save errno before a later call overwrites it.
ApiError io_api_error_errno(std::string_view context, int error_number) {
  return io_api_error(context, IoFailure::from_errno(error_number));
}

Json api_error_to_json(const ApiError& error) {
  Json out = Json::object();
  out["code"] = error.code;
  // Tests presence and not content, so null details are still written. The three members are added
  // in ascending key order.
  if (error.details.has_value()) out["details"] = *error.details;
  out["message"] = error.message;
  return out;
}

}  // namespace zarim
