// Entry points that the toolkit, the web engine or the bus calls must never
// let an exception out: it would unwind through C frames and end the
// process. Each such entry point runs its body through `guard`, which notes
// a failure on standard error and returns `fallback` instead.
#pragma once

#include <cstdio>
#include <exception>
#include <utility>

namespace desk::gtk {

inline void note_callback_failure(const char* where, const char* what) noexcept {
  std::fprintf(stderr, "[desk] %s failed: %s\n", where, what);
  std::fflush(stderr);
}

template <typename Result, typename Body>
Result guard(const char* where, Result fallback, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (const std::exception& e) {
    note_callback_failure(where, e.what());
  } catch (...) {
    note_callback_failure(where, "unknown exception");
  }
  return fallback;
}

template <typename Body>
void guard(const char* where, Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
  } catch (const std::exception& e) {
    note_callback_failure(where, e.what());
  } catch (...) {
    note_callback_failure(where, "unknown exception");
  }
}

}  // namespace desk::gtk
