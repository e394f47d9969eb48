#pragma once

// Progress of a long benchmark, on standard error: a benchmark that works for
// minutes before its first figure says what it is doing, while its table on
// standard output stays as it was. Each line starts with the time since the
// benchmark began.

#include <chrono>
#include <cstdarg>
#include <cstdio>

namespace benchprogress {

inline std::chrono::steady_clock::time_point& startTime() {
  static std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  return start;
}

/// Starts the clock, and makes standard output line-buffered so each row of
/// the table shows as soon as it is made, also through a pipe.
inline void begin() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  startTime() = std::chrono::steady_clock::now();
}

/// "[  12.3 s] <what>" on standard error.
inline void note(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline void note(const char* format, ...) {
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime()).count();
  std::fprintf(stderr, "[%7.1f s] ", seconds);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace benchprogress
