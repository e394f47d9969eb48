#pragma once

#include <cstdint>
#include <string>

namespace parlowen {

/// What a child run to its end gives back. (`stdout` and `stderr` are the C
/// library's names of the streams, hence the longer member names.)
struct ProcessResult {
  /// The exit status, the signal's number for a child ended by a signal, 1
  /// when it could not be launched.
  int32_t status = 1;
  /// Standard output as UTF-8; "" when the bytes are not valid UTF-8.
  std::string stdoutText;
  /// Standard error as UTF-8 (or ""); the launch error's description when
  /// the child could not be launched.
  std::string stderrText;
  bool operator==(const ProcessResult&) const = default;
};

}  // namespace parlowen
