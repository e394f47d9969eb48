#pragma once

// Line input and output on file descriptors, without stdio buffering: every
// answer reaches the reader the moment it is written.

#include "quorrin/Sidecar.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorrin {

/// Reads lines from a descriptor. Lines may be of any length and hold any
/// bytes; a last line without a line feed still counts. A read error ends
/// the input like its end.
class FdLineSource : public LineSource {
 public:
  explicit FdLineSource(int fd) : fd_(fd) {}
  std::optional<std::string> readLine() override;

 private:
  int fd_;
  std::string buffer_;
  size_t scanned_ = 0;  ///< bytes of `buffer_` known to hold no line feed
  bool ended_ = false;
};

/// Writes each line with its line feed in as few writes as the descriptor
/// allows. A failed write (a closed pipe) is reported, never raised.
class FdLineSink : public LineSink {
 public:
  explicit FdLineSink(int fd) : fd_(fd) {}
  bool writeLine(std::string_view line) override;

 private:
  int fd_;
};

/// Writes all of `bytes` to `fd`; false on failure.
bool writeAll(int fd, std::string_view bytes);

}  // namespace quorrin
