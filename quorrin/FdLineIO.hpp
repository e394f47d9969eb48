#pragma once

// Line input and output on file descriptors, without stdio buffering: every
// answer reaches the reader the moment it is written.

#include "quorrin/Sidecar.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorrin {

/// Reads lines from a descriptor. Lines may hold any bytes; a last line
/// without a line feed still counts. A read error ends the input like its
/// end. A line longer than `maxLineBytes` (counted before its line feed) is
/// read in pieces and dropped but for its first `maxLineBytes` bytes, which
/// `readLine` returns with `lastLineTooLong()` set.
class FdLineSource : public LineSource {
 public:
  /// Far above any path a file system takes (PATH_MAX is 4096).
  static constexpr size_t defaultMaxLineBytes = 64 * 1024;

  explicit FdLineSource(int fd, size_t maxLineBytes = defaultMaxLineBytes) : fd_(fd), maxLineBytes_(maxLineBytes) {}
  std::optional<std::string> readLine() override;
  bool lastLineTooLong() const override { return tooLong_; }
  size_t maxLineBytes() const override { return maxLineBytes_; }

 private:
  void fill();

  int fd_;
  size_t maxLineBytes_;
  std::string buffer_;
  size_t scanned_ = 0;  ///< bytes of `buffer_` known to hold no line feed
  bool ended_ = false;
  bool discarding_ = false;  ///< inside the rest of an over-long line
  bool tooLong_ = false;
  std::string head_;  ///< the kept head of the over-long line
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
