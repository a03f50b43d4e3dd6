#pragma once
// ApiError: the one failure value of every command. Built by every subsystem,
// turned into JSON only by api_error_to_json.

#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/lib/json.h"

namespace zarim {

struct ApiError {
  std::string code;
  std::string message;
  std::optional<Json> details;

  bool operator==(const ApiError&) const = default;
};

ApiError new_api_error(std::string_view code, std::string_view message);
ApiError api_error_with_details(std::string_view code, std::string_view message, Json details);
ApiError api_error_with_owned_message(std::string_view code, std::string message, Json details);
ApiError api_error_from_message(std::string_view code, std::string message);

// An input/output failure: either reported by the operating system (an errno)
// or raised by the program itself with one of the program kinds
// ("InvalidData", "WriteZero", "UnexpectedEof", "Other", or any table kind).
struct IoFailure {
  int os_error = 0;       // non-zero for operating-system failures
  std::string kind;       // program-raised kind; empty for OS failures
  std::string text;       // program-raised text; empty for OS failures

  static IoFailure from_errno(int error_number);
  static IoFailure program(std::string_view kind, std::string text);

  // "InvalidData", "NotFound", ...: the kind name that details carry.
  std::string kind_name() const;
  // The failure's own text: for OS failures the system description followed by
  // " (os error N)".
  std::string describe() const;
};

// The kind name of an operating-system error number ("Uncategorized" when the
// number is not in the table).
std::string_view io_error_kind_name(int error_number);

// "io_error" with "<context>: <failure text>" and details {"kind": K}.
ApiError io_api_error(std::string_view context, const IoFailure& failure);
// Shorthand for an errno failure.
ApiError io_api_error_errno(std::string_view context, int error_number);

// {"code":…,"details":…,"message":…}: members in ascending key order,
// "details" only when present.
Json api_error_to_json(const ApiError& error);

}  // namespace zarim
