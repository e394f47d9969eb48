#pragma once

// A 16-bit mono WAV file written piece by piece as a voice makes its audio,
// so that the memory of `speak` does not grow with the text's length.

#include "tools/Speak/OutputFile.hpp"

#include <cstdint>
#include <filesystem>
#include <span>

namespace speak {

/// Writes samples to `output` as they come; a regular file is put in
/// place only when `finish` completes it, so a failure leaves no partial
/// output. The samples are encoded exactly as `sonavek::AudioWAV::data`
/// encodes them; with `normalize` they are first kept as floats in a
/// scratch file (`OutputFile::scratchPath`), since their peak is known only
/// at the end. Without it, a device or FIFO gets the audio as it comes,
/// under a header whose two lengths say "as long as the stream lasts"
/// (0xFFFFFFFF), as streamed WAVs do: they are not known yet and cannot be
/// written afterwards. Nothing is opened or created before the first
/// samples (or `finish`), so a voice that fails to load leaves nothing.
class WavFileStream {
 public:
  WavFileStream(OutputFile& output, double sampleRate, bool normalize);
  ~WavFileStream();
  WavFileStream(const WavFileStream&) = delete;
  WavFileStream& operator=(const WavFileStream&) = delete;

  void append(std::span<const float> samples);
  /// Completes the file and puts it in place.
  void finish();
  std::uint64_t sampleCount() const { return count_; }

 private:
  void writeHeader(std::uint32_t dataBytes);
  void writePcm(std::span<const float> samples, float peak);

  OutputFile& output_;
  double sampleRate_;
  bool normalize_;
  std::filesystem::path scratch_;
  int floats_ = -1;
  std::uint64_t count_ = 0;
  float peak_ = 0;
};

}  // namespace speak
