// Errors are values: every fallible operation returns Result<T> (std::expected) whose error
// carries a message; callers add a short context prefix with Wrap ("migrate: ...").
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace dodive {

struct Error {
  std::string message;
  // Optional machine-readable kind, for the few callers that must tell errors apart
  // (for example "not_found", "closed", "busy"). Empty for ordinary errors.
  std::string kind;

  Error() = default;
  explicit Error(std::string msg, std::string k = {}) : message(std::move(msg)), kind(std::move(k)) {}

  // "ctx: message", keeping the kind. A full disk is told to the user as it stands (see
  // kDiskFullText), so it takes no prefix.
  Error Wrap(std::string_view ctx) const;
  bool Is(std::string_view k) const { return kind == k; }
  const std::string& what() const { return message; }
};

// The kind and the text of a write that did not reach the disk because the data folder's file
// system is full. The text is meant for the user and reaches forms and JSON answers unchanged.
inline constexpr const char* kErrDiskFull = "disk_full";
inline constexpr const char* kDiskFullText = "Speicher voll — die Änderung wurde nicht gespeichert";

inline Error Error::Wrap(std::string_view ctx) const {
  if (kind == kErrDiskFull) return *this;
  return Error(fmt::format("{}: {}", ctx, message), kind);
}

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Err(std::string msg, std::string kind = {}) {
  return std::unexpected<Error>(Error(std::move(msg), std::move(kind)));
}

template <class... A>
std::unexpected<Error> Errf(fmt::format_string<A...> f, A&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<A>(args)...)));
}

// Wraps the error of a failed result with a context prefix: return Wrapped(r.error(), "ctx").
inline std::unexpected<Error> Wrapped(const Error& e, std::string_view ctx) {
  return std::unexpected<Error>(e.Wrap(ctx));
}

inline Status Ok() { return {}; }

}  // namespace dodive

// Propagates the error of an expression that yields a Result/Status, with a context prefix.
#define DODIVE_TRY_CTX(expr, ctx)                                   \
  do {                                                             \
    auto&& _dodive_r = (expr);                                     \
    if (!_dodive_r) return ::dodive::Wrapped(_dodive_r.error(), ctx); \
  } while (0)

#define DODIVE_TRY(expr)                                                      \
  do {                                                                        \
    auto&& _dodive_r = (expr);                                                \
    if (!_dodive_r) return std::unexpected<::dodive::Error>(_dodive_r.error()); \
  } while (0)
