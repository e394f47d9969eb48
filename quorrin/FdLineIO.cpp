/*
 * Reads lines by keeping unread bytes in buffer_ and calling fill for one more read only when no
 * complete line is there yet. An over-long line switches the reader into a discarding state that
 * keeps just its head. writeAll loops until every byte has been sent.
 */
#include "quorrin/FdLineIO.hpp"

#include <cerrno>
#include <utility>
#include <unistd.h>

namespace quorrin {

void FdLineSource::fill() {
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n > 0) {
      buffer_.append(chunk, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      ended_ = true;
    }
    // Each call makes exactly one read. Only EINTR is retried, so zero bytes or any other error
    // marks the end of input.
    return;
  }
}

std::optional<std::string> FdLineSource::readLine() {
  tooLong_ = false;
  for (;;) {
    const size_t newline = buffer_.find('\n', scanned_);
    if (discarding_) {
      // The rest of an over-long line is read in pieces and dropped; only
      // its head is kept, so memory stays bounded whatever its length.
      if (newline == std::string::npos && !ended_) {
        buffer_.clear();
        scanned_ = 0;
        fill();
        continue;
      }
      buffer_.erase(0, newline == std::string::npos ? buffer_.size() : newline + 1);
      scanned_ = 0;
      discarding_ = false;
      tooLong_ = true;
      return std::exchange(head_, std::string());
    }
    if (newline != std::string::npos && newline <= maxLineBytes_) {
      size_t end = newline;
      if (end > 0 && buffer_[end - 1] == '\r') --end;
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, newline + 1);
      scanned_ = 0;
      return line;
    }
    // For example, with a limit of 4 and the buffer "abcdefg\n", the line feed at index 7 is past
    // the limit. "abcd" is kept as the head, the buffer becomes "efg\n", and the next pass drops
    // it and returns "abcd" as too long.
    if (newline != std::string::npos || buffer_.size() > maxLineBytes_) {
      head_.assign(buffer_, 0, maxLineBytes_);
      buffer_.erase(0, maxLineBytes_);
      scanned_ = 0;
      discarding_ = true;
      continue;
    }
    scanned_ = buffer_.size();
    if (ended_) {
      if (buffer_.empty()) return std::nullopt;
      std::string line = std::move(buffer_);
      buffer_.clear();
      scanned_ = 0;
      return line;
    }
    fill();
  }
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A partial write is normal on pipes, so the loop resumes after the bytes already sent.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool FdLineSink::writeLine(std::string_view line) {
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line);
  whole.push_back('\n');
  return writeAll(fd_, whole);
}

}  // namespace quorrin
