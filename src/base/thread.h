// Threads started as error values. When the system cannot make one more thread (the account's
// process limit reached, no memory for a stack), std::thread throws std::system_error, which on a
// thread that does not catch it ends the whole process. These helpers turn that into an Error of
// kind kErrNoThread, which requests answer 503 with kNoThreadText and tasks try again later.
#pragma once

#include <future>
#include <memory>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace dodive {

inline constexpr const char* kErrNoThread = "no_thread";
inline constexpr const char* kNoThreadText =
    "Der Server kann gerade keine weitere Arbeit beginnen (das System gibt keinen weiteren "
    "Thread her) — bitte in einigen Augenblicken erneut versuchen.";

// The error of a thread that could not be made: told as kNoThreadText wherever it goes (a
// page, a record, the log), since the user may read any of them.
inline Error NoThreadError(const std::system_error&) {
  return Error(kNoThreadText, kErrNoThread);
}

// Whether an exception is the system's refusal to make a thread.
inline bool IsNoThread(const std::system_error& e) {
  return e.code() == std::errc::resource_unavailable_try_again;
}

// A thread (std::thread or std::jthread) running fn(args...), or the error when none can be
// made. On failure fn and args are gone: a caller that must try again keeps its work elsewhere
// (in a shared_ptr the callable only refers to).
template <class T = std::thread, class F, class... A>
Result<T> StartThread(F&& fn, A&&... args) {
  try {
    return T(std::forward<F>(fn), std::forward<A>(args)...);
  } catch (const std::system_error& e) {
    return std::unexpected(NoThreadError(e));
  }
}

// std::async(std::launch::async, fn) as a result.
template <class F>
auto StartAsync(F&& fn) -> Result<std::future<std::invoke_result_t<std::decay_t<F>>>> {
  try {
    return std::async(std::launch::async, std::forward<F>(fn));
  } catch (const std::system_error& e) {
    return std::unexpected(NoThreadError(e));
  }
}

// For work that runs beside the caller only to save time: a thread (std::jthread or
// std::thread) running fn, or, when the system cannot make one, fn run here and now and an
// empty thread returned.
template <class T = std::jthread, class F>
T StartOrRunHere(F fn) {
  auto work = std::make_shared<F>(std::move(fn));
  try {
    return T([work] { (*work)(); });
  } catch (const std::system_error&) {
    (*work)();
    return T();
  }
}

// The same for a result: std::async(std::launch::async, fn), or, when no thread can be made,
// fn deferred to the thread that asks for the result.
template <class F>
auto AsyncOrDeferred(F fn) -> std::future<std::invoke_result_t<F&>> {
  auto work = std::make_shared<F>(std::move(fn));
  try {
    return std::async(std::launch::async, [work] { return (*work)(); });
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, [work] { return (*work)(); });
  }
}

}  // namespace dodive
