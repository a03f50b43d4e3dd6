/*
 * Carries either a success value or an ApiError back to the caller, so failures travel as ordinary
 * returns. Callers test ok() before they read either side; the macros make that test and return
 * the error early. Construction from an ApiError is implicit, which lets the same error pass
 * between functions whose Results hold different types.
 */
#pragma once
// A value or an ApiError: the return type of everything that can fail.

#include <cassert>
#include <optional>
#include <utility>
#include <variant>

#include "desktop/src/lib/api_error.h"

namespace zarim {

template <class T>
class [[nodiscard]] Result {
 public:
  // Choosing the alternative by index, not by conversion, keeps index 0 meaning success for ok().
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(ApiError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const ApiError& error() const& { assert(!ok()); return std::get<1>(v_); }
  ApiError&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }
  // The variant still holds its error alternative after the move, so ok() stays false.
  ApiError take_error() { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, ApiError> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(ApiError error) : e_(std::move(error)) {}  // NOLINT

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const ApiError& error() const& { assert(!ok()); return *e_; }
  ApiError&& error() && { assert(!ok()); return std::move(*e_); }
  ApiError take_error() { return std::move(*e_); }

 private:
  std::optional<ApiError> e_;
};

using Status = Result<void>;

inline Status ok_status() { return Status(); }

}  // namespace zarim

// Early return of the error of an expression that yields a Result.
#define ZARIM_TRY(expr)                                  \
  do {                                                   \
    auto&& zarim_try_result_ = (expr);                   \
    if (!zarim_try_result_.ok())                         \
      return std::move(zarim_try_result_).error();       \
  } while (0)

// The second level lets __LINE__ expand to its number before ## pastes it into the name.
#define ZARIM_CONCAT_INNER_(a, b) a##b
#define ZARIM_CONCAT_(a, b) ZARIM_CONCAT_INNER_(a, b)
// Declares `lhs` from the value of a Result expression, or returns its error.
#define ZARIM_ASSIGN_OR_RETURN(lhs, expr) \
  ZARIM_ASSIGN_OR_RETURN_IMPL_(ZARIM_CONCAT_(zarim_r_, __LINE__), lhs, expr)
// Expands to several statements without a scope of their own, so a variable declared in `lhs`
// stays visible after it; use it inside a braced block.
#define ZARIM_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                                 \
  if (!tmp.ok()) return std::move(tmp).error();      \
  lhs = std::move(tmp).value()
