/*
 * Builds a 16-bit mono WAV file through a POSIX descriptor. The constructor writes a header with a
 * zero data size, each write() places its samples directly after the bytes already counted, and
 * close() rewrites the header with the final count. Positioned writes let the header be patched
 * without seeking, and dataBytes_ grows only after a complete write succeeds.
 */
#include "ParlowenHotkeyCore/MonoPCM16WAVWriter.hpp"

#include "Platform/Core/Error.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace parlowen {

namespace {

// Stores the bytes little-endian, as RIFF requires: 0x11223344 is written as 44 33 22 11.
void putU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void putU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

/// Writes all of `data` at `offset`; false with errno set on failure.
bool writeAllAt(int fd, const uint8_t* data, size_t size, off_t offset) {
  while (size > 0) {
    // Retries after a signal interruption and continues after short writes; a zero-byte result is
    // reported as EIO so the loop cannot spin forever.
    const ssize_t n = ::pwrite(fd, data, size, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

platform::SystemError writeError(int err, const std::filesystem::path& path) {
  return platform::SystemError::fromErrno(err, path.string(), false);
}

}  // namespace

std::array<uint8_t, 44> MonoPCM16WAVWriter::header(uint32_t sampleRate, uint32_t dataBytes) {
  std::array<uint8_t, 44> h{};
  std::memcpy(h.data(), "RIFF", 4);
  // The RIFF size counts everything after its own field, which is the 36 remaining header bytes
  // plus the data.
  putU32(h.data() + 4, dataBytes + 36);
  std::memcpy(h.data() + 8, "WAVE", 4);
  std::memcpy(h.data() + 12, "fmt ", 4);
  putU32(h.data() + 16, 16);
  putU16(h.data() + 20, 1);
  putU16(h.data() + 22, 1);
  putU32(h.data() + 24, sampleRate);
  // Byte rate is sampleRate × 2 because each mono 16-bit frame takes 2 bytes, which is also the
  // block align below.
  putU32(h.data() + 28, sampleRate * 2);
  putU16(h.data() + 32, 2);
  putU16(h.data() + 34, 16);
  std::memcpy(h.data() + 36, "data", 4);
  putU32(h.data() + 40, dataBytes);
  return h;
}

MonoPCM16WAVWriter::MonoPCM16WAVWriter(std::filesystem::path url, uint32_t sampleRate)
    : url_(std::move(url)), sampleRate_(sampleRate) {
  // The header stores sampleRate × 2 in 32 bits, so any rate of 2^31 or more would wrap.
  if (sampleRate_ >= sampleRateLimit) {
    throw platform::SystemError(std::string(platform::domain::file), platform::filecode::writeUnknown,
                                "The file “" + url_.string() + "” couldn’t be saved: the sample rate is too high for a WAV header.",
                                url_.string());
  }
  if (url_.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(url_.parent_path(), ec);
    if (ec) throw writeError(ec.value(), url_.parent_path());
  }
  handle_ = ::open(url_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (handle_ < 0) throw writeError(errno, url_);
  const auto h = header(sampleRate_, 0);
  if (!writeAllAt(handle_, h.data(), h.size(), 0)) {
    const int err = errno;
    ::close(handle_);
    handle_ = -1;
    closed_ = true;
    throw writeError(err, url_);
  }
}

MonoPCM16WAVWriter::~MonoPCM16WAVWriter() {
  try {
    close();
  } catch (...) {
  }
  if (handle_ >= 0) ::close(handle_);
}

void MonoPCM16WAVWriter::write(std::span<const int16_t> samples) {
  if (closed_ || samples.empty()) return;
  const uint64_t bytes = static_cast<uint64_t>(samples.size()) * 2;
  // The sum is taken in 64 bits, so the check itself cannot wrap before it is compared against the
  // limit.
  if (static_cast<uint64_t>(dataBytes_) + bytes > maxDataBytes) {
    throw platform::SystemError(std::string(platform::domain::file), platform::filecode::writeUnknown,
                                "The file “" + url_.string() + "” couldn’t be saved: the WAV file is full.", url_.string());
  }
  std::vector<uint8_t> buffer(bytes);
  for (size_t i = 0; i < samples.size(); ++i) {
    // Converting through uint16_t keeps the two's-complement bits, which are then stored low byte
    // first.
    const auto v = static_cast<uint16_t>(samples[i]);
    buffer[2 * i] = static_cast<uint8_t>(v);
    buffer[2 * i + 1] = static_cast<uint8_t>(v >> 8);
  }
  // Written right after the counted data, so a failed (possibly partial)
  // write is overwritten by the next one and never shifts later samples.
  if (!writeAllAt(handle_, buffer.data(), buffer.size(), static_cast<off_t>(44) + dataBytes_)) {
    strayBytes_ = true;
    throw writeError(errno, url_);
  }
  dataBytes_ += static_cast<uint32_t>(bytes);
}

void MonoPCM16WAVWriter::close() {
  if (closed_) return;
  // The flag and the handle are cleared before any step can fail, so a failed close is not retried
  // and later writes are ignored.
  closed_ = true;
  const int fd = handle_;
  handle_ = -1;
  const auto h = header(sampleRate_, dataBytes_);
  if (!writeAllAt(fd, h.data(), h.size(), 0)) {
    // errno is saved first because ::close may change it.
    const int err = errno;
    ::close(fd);
    throw writeError(err, url_);
  }
  // Cuts off any bytes a failed write may have left past the counted data; without stray bytes the
  // file already ends at 44 + dataBytes_.
  if (strayBytes_ && ::ftruncate(fd, static_cast<off_t>(44) + dataBytes_) != 0) {
    const int err = errno;
    ::close(fd);
    throw writeError(err, url_);
  }
  if (::close(fd) != 0) throw writeError(errno, url_);
}

}  // namespace parlowen
