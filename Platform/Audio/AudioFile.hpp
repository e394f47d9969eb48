#pragma once

#include "Platform/Audio/AudioFormat.hpp"
#include "Platform/Audio/PCMBuffer.hpp"
#include "Platform/Core/Error.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace platform::audio {

/// Reads an audio file of any format the installed libsndfile decodes (WAV,
/// AIFF, FLAC, Ogg Vorbis, Opus, MP3, ...).
///
/// Failures are `platform::SystemError`s of the file domain carrying the
/// path: a missing file (code 260); a file that is not audio in a known
/// format, empty, cut off before its first frame, or with a sample rate
/// outside `kMinSampleRate`…`kMaxSampleRate` (259); a file whose
/// audio cannot be decoded up to the length it declares, and other read
/// failures (256). A WAV or AIFF file cut off inside its data reads as the
/// whole frames present, as a recorder that stopped early leaves it. A read
/// that meets a sample that is not a finite number (NaN or an infinity, as a
/// float file can hold) throws `NonFiniteAudioError`.
class AudioFileReader {
 public:
  /// The sample rates a file may declare, in Hz.
  static constexpr int kMinSampleRate = 1000;
  static constexpr int kMaxSampleRate = 768000;

  explicit AudioFileReader(const std::filesystem::path& path);
  ~AudioFileReader();
  AudioFileReader(const AudioFileReader&) = delete;
  AudioFileReader& operator=(const AudioFileReader&) = delete;

  const std::filesystem::path& path() const { return path_; }
  /// The form samples are read in: 32-bit float, non-interleaved, at the
  /// file's rate and channel count.
  const AudioFormat& processingFormat() const { return processingFormat_; }
  /// Length in frames, as the file declares it.
  int64_t length() const { return length_; }
  /// The frame the next read starts at.
  int64_t framePosition() const { return position_; }

  /// Reads up to `frames` frames (at most the buffer's capacity) into
  /// `buffer`, which must be in the processing format, and sets its frame
  /// length to the number read: 0 at the end of the file.
  void read(PCMBuffer& buffer, uint32_t frames);
  /// The same, for as many frames as the buffer holds.
  void read(PCMBuffer& buffer) { read(buffer, buffer.frameCapacity()); }

 private:
  struct Handle;
  std::filesystem::path path_;
  std::unique_ptr<Handle> handle_;
  AudioFormat processingFormat_;
  int64_t length_ = 0;
  int64_t position_ = 0;
  std::vector<float> interleaved_;
};

/// Audio whose samples are not all finite numbers: a float file holding NaN
/// or an infinity (or a double file with a value beyond the float range).
/// No stage downstream can do anything sound with such a sample (a resampler
/// spreads it over its neighbours, a detector reads it as loud speech), so
/// the read refuses it. A file error (code 259, "not in a readable format")
/// carrying the path, the frame and a reason for people.
class NonFiniteAudioError : public SystemError {
 public:
  NonFiniteAudioError(const std::filesystem::path& path, int64_t frame);
  /// The frame (from the start of the file) that holds the first such sample.
  int64_t frame() const { return frame_; }
  /// "<path> holds a sample that is not a finite number (NaN or infinity) at
  /// frame N", without the sentence around it.
  const std::string& reason() const { return reason_; }

 private:
  int64_t frame_;
  std::string reason_;
};

/// Container and sample encoding of a file to write.
enum class AudioFileType { wav, aiff, flac, ogg, raw };
enum class AudioFileEncoding { pcm16, pcm24, pcm32, float32, vorbis };

/// Writes audio files through libsndfile (used by tools, tests and benchmarks).
class AudioFileWriter {
 public:
  /// Throws `platform::SystemError` with the path when the file cannot be
  /// created in that type and encoding.
  AudioFileWriter(const std::filesystem::path& path, AudioFileType type, AudioFileEncoding encoding,
                  double sampleRate, uint32_t channels);
  ~AudioFileWriter();
  AudioFileWriter(const AudioFileWriter&) = delete;
  AudioFileWriter& operator=(const AudioFileWriter&) = delete;

  /// Appends `frames` frames of interleaved float samples.
  void write(const float* interleaved, size_t frames);
  /// Flushes and closes; further writes fail. The destructor closes too.
  void close();

 private:
  struct Handle;
  std::filesystem::path path_;
  std::unique_ptr<Handle> handle_;
  uint32_t channels_;
};

}  // namespace platform::audio
