#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>

namespace parlowen {

/// Writes one 16-bit mono PCM WAV file incrementally: a provisional 44-byte
/// header on opening (data size 0), the samples as they come, and the final
/// sizes in the header on `close()`. Not safe for concurrent use; the owner
/// serialises its calls. File system failures are thrown as
/// `platform::SystemError`.
class MonoPCM16WAVWriter {
 public:
  /// Largest data size whose RIFF size (data + 36) still fits in 32 bits.
  static constexpr uint32_t maxDataBytes = 4'294'967'259u;
  /// Sample rates from here on would overflow the header's byte rate.
  static constexpr uint64_t sampleRateLimit = 2'147'483'648u;

  /// Creates the parent folder when missing, creates (or replaces) the file
  /// and writes the provisional header.
  MonoPCM16WAVWriter(std::filesystem::path url, uint32_t sampleRate);
  /// Closes the file if still open, ignoring any error of that close.
  ~MonoPCM16WAVWriter();
  MonoPCM16WAVWriter(const MonoPCM16WAVWriter&) = delete;
  MonoPCM16WAVWriter& operator=(const MonoPCM16WAVWriter&) = delete;

  /// Appends samples. Ignored once closed. A failed write leaves the data
  /// size as it was; a write that would pass `maxDataBytes` is refused.
  void write(std::span<const int16_t> samples);
  /// Writes the final header and closes the file; a second call does nothing.
  void close();

  const std::filesystem::path& url() const { return url_; }
  uint32_t sampleRate() const { return sampleRate_; }
  uint32_t dataBytes() const { return dataBytes_; }
  bool closed() const { return closed_; }

  /// The 44 header bytes of a 16-bit mono PCM file.
  static std::array<uint8_t, 44> header(uint32_t sampleRate, uint32_t dataBytes);

 private:
  std::filesystem::path url_;
  uint32_t sampleRate_;
  int handle_ = -1;
  uint32_t dataBytes_ = 0;
  bool closed_ = false;
  bool strayBytes_ = false;  ///< a failed write may have left bytes past the data
};

}  // namespace parlowen
