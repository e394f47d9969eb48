#pragma once

// A 16-bit mono WAV file written piece by piece as a voice makes its audio,
// so that the memory of `speak` does not grow with the text's length.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>

namespace speak {

/// Writes samples as they come and puts the finished file in place with a
/// rename, so that a failure leaves no partial output. The samples are
/// encoded exactly as `sonavek::AudioWAV::data` encodes them; with
/// `normalize` they are first kept as floats in a file beside the output,
/// since their peak is known only at the end.
class WavFileStream {
 public:
  WavFileStream(std::filesystem::path output, double sampleRate, bool normalize);
  ~WavFileStream();
  WavFileStream(const WavFileStream&) = delete;
  WavFileStream& operator=(const WavFileStream&) = delete;

  void append(std::span<const float> samples);
  /// Completes the file and renames it over the output.
  void finish();
  std::uint64_t sampleCount() const { return count_; }

 private:
  void writePcm(std::span<const float> samples, float peak);

  std::filesystem::path output_;
  std::filesystem::path partial_;
  std::filesystem::path raw_;
  double sampleRate_;
  bool normalize_;
  std::ofstream pcm_;
  std::ofstream floats_;
  std::uint64_t count_ = 0;
  float peak_ = 0;
  bool finished_ = false;
};

}  // namespace speak
