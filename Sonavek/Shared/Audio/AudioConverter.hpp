#pragma once

#include "Platform/Audio/AudioFormat.hpp"
#include "Platform/Audio/PCMBuffer.hpp"
#include "Platform/Audio/SampleBuffer.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"
#include "Sonavek/Shared/Audio/AudioConverterError.hpp"

#include <exception>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sonavek {

/// Rethrows an error of the file reader as the package reports it: a file
/// holding a non-finite sample as `ASRError::invalidAudioData` with the
/// reason, anything else unchanged.
[[noreturn]] void rethrowReadError(std::exception_ptr error);

/// Turns audio files, PCM buffers and sample buffers into mono 32-bit float
/// samples at the target rate (16 kHz unless chosen otherwise).
///
/// Samples keep the range the source had: nothing is clipped or normalised.
/// Files are read in chunks of about a second, each made mono, and the whole
/// mono list is resampled once, so chunk borders leave no seams. Buffers of
/// one or two channels go through the platform converter; buffers of three or
/// more are averaged and linearly interpolated here.
///
/// Holds no state between calls: one converter may serve any number of
/// threads at once. Errors of the file reader (`platform::SystemError` with
/// the path) reach the caller unchanged, but for a file holding a sample that
/// is not a finite number (NaN or infinity), which is refused as
/// `ASRError::invalidAudioData`; everything else is an `AudioConverterError`.
class AudioConverter {
 public:
  /// Target: 32-bit float, non-interleaved, one channel, 16000 Hz, unless a
  /// format is given. With a target of several channels, buffers are
  /// converted to it and only the first channel is returned; files and sample
  /// lists use only its rate.
  explicit AudioConverter(std::optional<platform::audio::AudioFormat> targetFormat = std::nullopt, bool debug = false);
  /// Target: 32-bit float, non-interleaved, one channel at `sampleRate`.
  explicit AudioConverter(double sampleRate, bool debug = false);

  const platform::audio::AudioFormat& targetFormat() const { return targetFormat_; }

  std::vector<float> resampleAudioFile(const std::filesystem::path& url) const;
  std::vector<float> resampleAudioFile(const std::string& path) const;
  std::vector<float> resampleAudioFile(const char* path) const { return resampleAudioFile(std::string(path)); }
  std::vector<float> resampleBuffer(const platform::audio::PCMBuffer& buffer) const;
  /// Mono samples at `sampleRate`: empty stays empty, the target rate returns
  /// them unchanged.
  std::vector<float> resample(std::span<const float> samples, double sampleRate) const;
  std::vector<float> resampleSampleBuffer(const platform::audio::SampleBuffer& sampleBuffer) const;
  /// The PCM audio inside a sample buffer, unconverted.
  platform::audio::PCMBuffer extractAVAudioPCMBuffer(const platform::audio::SampleBuffer& sampleBuffer) const;

 private:
  std::vector<float> extractMonoFloat32(const platform::audio::PCMBuffer& buffer) const;
  std::vector<float> resampleWithAVAudio(std::span<const float> samples, double from, double to) const;
  std::vector<float> convertBuffer(const platform::audio::PCMBuffer& buffer,
                                   const platform::audio::AudioFormat& format) const;
  std::vector<float> linearResample(const platform::audio::PCMBuffer& buffer,
                                    const platform::audio::AudioFormat& format) const;
  bool isTargetFormat(const platform::audio::AudioFormat& format) const;

  AppLogger logger_{"AudioConverter"};
  platform::audio::AudioFormat targetFormat_;
  bool debug_ = false;
};

}  // namespace sonavek
