#include "quorrin/FdLineIO.hpp"

#include <cerrno>
#include <unistd.h>

namespace quorrin {

std::optional<std::string> FdLineSource::readLine() {
  for (;;) {
    const size_t newline = buffer_.find('\n', scanned_);
    if (newline != std::string::npos) {
      size_t end = newline;
      if (end > 0 && buffer_[end - 1] == '\r') --end;
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, newline + 1);
      scanned_ = 0;
      // One huge line must not keep its memory for the rest of the run.
      if (buffer_.capacity() > (1u << 20) && buffer_.size() < (1u << 16)) buffer_.shrink_to_fit();
      return line;
    }
    scanned_ = buffer_.size();
    if (ended_) {
      if (buffer_.empty()) return std::nullopt;
      std::string line = std::move(buffer_);
      buffer_.clear();
      scanned_ = 0;
      return line;
    }
    char chunk[65536];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n > 0) {
      buffer_.append(chunk, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      ended_ = true;
    }
  }
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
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
