#pragma once

#include "Platform/Audio/AudioFormat.hpp"
#include "Platform/Audio/PCMBuffer.hpp"
#include "Platform/Core/Error.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace platform::audio {

/// What an input block answers when the converter asks for audio.
enum class ConverterInputStatus {
  haveData,     ///< here is a buffer of frames
  noDataNow,    ///< nothing yet; the conversion returns what it has
  endOfStream,  ///< no more input, ever; the converter flushes
};

/// How one `convert` call ended.
enum class ConverterOutputStatus {
  haveData,     ///< the output buffer was filled
  inputRanDry,  ///< the input block answered `noDataNow`
  endOfStream,  ///< all input was converted and flushed
  error,        ///< see the error argument
};

/// Asked for input: the number of frames wanted (a hint) and the status to
/// set. Returns the buffer for `haveData` (it must stay valid until the
/// next call of the block or the end of `convert`), else null.
using ConverterInputBlock = std::function<const PCMBuffer*(uint32_t framesWanted, ConverterInputStatus& status)>;

/// The sample-rate converter's trade of speed against quality.
enum class ResamplerQuality {
  high,       ///< 20-bit precision, the default
  mastering,  ///< 28-bit precision, for offline work
};

/// Converts PCM audio between two formats: sample type, interleaving,
/// channel count and sample rate, pulling its input through a block.
///
/// Channels: to one channel, all input channels are averaged; from one
/// channel, it is copied to every output channel; otherwise output channel c
/// is input channel c (silence where the input has none). Rates are changed
/// by a band-limited resampler (libsoxr) that keeps its filter state from
/// one `convert` call to the next, so a stream can be converted block by
/// block without seams.
class FormatConverter {
 public:
  /// None when either format is unusable.
  static std::unique_ptr<FormatConverter> make(const AudioFormat& from, const AudioFormat& to);
  ~FormatConverter();
  FormatConverter(const FormatConverter&) = delete;
  FormatConverter& operator=(const FormatConverter&) = delete;

  const AudioFormat& inputFormat() const { return from_; }
  const AudioFormat& outputFormat() const { return to_; }

  /// Takes effect at the start of the next conversion (before the first
  /// `convert`, or after `reset`).
  void setQuality(ResamplerQuality quality) { quality_ = quality; }
  ResamplerQuality quality() const { return quality_; }

  /// Fills `output` (which must be in the output format) from its start with
  /// up to its capacity of frames, asking `input` for more as needed, and
  /// sets its frame length. After `endOfStream` every further call returns
  /// `endOfStream` with no frames until `reset`.
  ConverterOutputStatus convert(PCMBuffer& output, std::optional<SystemError>& error, const ConverterInputBlock& input);

  /// Forgets buffered input and filter state: ready for a new stream.
  void reset();

 private:
  FormatConverter(const AudioFormat& from, const AudioFormat& to);
  void stage(const PCMBuffer& input);
  /// Destination for `frames` output frames at `offset`: the output
  /// buffer itself when it holds interleaved-compatible floats, else scratch.
  float* outputTarget(PCMBuffer& output, uint32_t offset, uint32_t frames);
  void commitOutput(PCMBuffer& output, uint32_t offset, uint32_t frames);

  AudioFormat from_;
  AudioFormat to_;
  ResamplerQuality quality_ = ResamplerQuality::high;
  void* soxr_ = nullptr;  // soxr_t, made at the first conversion that needs one
  bool needsResampling_ = false;
  bool inputEnded_ = false;
  bool flushed_ = false;
  std::vector<float> pending_;  // staged input: interleaved floats of the output's channel count
  size_t pendingOffset_ = 0;    // in frames
  std::vector<float> scratch_;
};

}  // namespace platform::audio
