/*
 * Converts audio files, PCM buffers, sample buffers and float lists into mono 32-bit float samples
 * at the converter's target rate. Files stream in chunks through one platform FormatConverter,
 * whose input callback reads the next chunk on demand. Buffers go to convertBuffer, which hands
 * over the whole buffer once through OneShotInput and then drains the converter until it reports
 * the end. Buffers of more than two channels skip the platform converter and are averaged and
 * linearly interpolated by linearResample. Failures are thrown as AudioConverterError; file read
 * errors are stored inside the callback and rethrown after the converter returns.
 */
#include "Sonavek/Shared/Audio/AudioConverter.hpp"
#include "Sonavek/ASR/Parakeet/ASRError.hpp"

#include "Platform/Audio/AudioFile.hpp"
#include "Platform/Audio/FormatConverter.hpp"
#include "Platform/Core/Memory.hpp"
#include "Platform/Core/NumberText.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>

namespace sonavek {

using platform::audio::AudioFileReader;
using platform::audio::AudioFormat;
using platform::audio::ConverterInputStatus;
using platform::audio::ConverterOutputStatus;
using platform::audio::FormatConverter;
using platform::audio::PCMBuffer;
using platform::audio::ResamplerQuality;
using platform::audio::SampleBuffer;
using platform::audio::SampleType;

namespace {

// Throws failedToCreateBuffer when the platform cannot make a buffer of that format and capacity,
// so callers never see an empty optional.
PCMBuffer makeBuffer(const AudioFormat& format, uint32_t capacity) {
  auto buffer = PCMBuffer::make(format, capacity);
  if (!buffer) throw AudioConverterError::failedToCreateBuffer();
  return std::move(*buffer);
}

// The standard layout with one channel at the given rate; a format the platform reports as invalid
// throws failedToCreateSourceFormat.
AudioFormat monoFloat(double sampleRate) {
  const AudioFormat f = AudioFormat::standard(sampleRate, 1);
  if (!f.isValid()) throw AudioConverterError::failedToCreateSourceFormat();
  return f;
}

/// Appends the first channel's valid frames, if it holds floats.
void appendFirstChannel(const PCMBuffer& buffer, std::vector<float>& out) {
  const float* data = buffer.floatChannelData(0);
  const uint32_t n = buffer.frameLength();
  // A null channel pointer, as non-float data gives, or zero frames adds nothing.
  if (data == nullptr || n == 0) return;
  // With stride 1 the samples are contiguous and inserted in one step; otherwise every stride-th
  // float is taken, e.g. indices 0, 2, 4 for stride 2.
  if (buffer.stride() == 1) {
    out.insert(out.end(), data, data + n);
  } else {
    for (uint32_t i = 0; i < n; ++i) out.push_back(data[i * buffer.stride()]);
  }
}

/// An input block that hands over `buffer` once, then reports the end. The
/// flag is locked: a converter may ask for input from another thread.
class OneShotInput {
 public:
  explicit OneShotInput(const PCMBuffer& buffer) : buffer_(buffer) {}
  // The first call hands over the buffer with haveData. Every later call returns null with
  // endOfStream, telling the converter that no more input will come.
  const PCMBuffer* operator()(uint32_t, ConverterInputStatus& status) {
    std::lock_guard lock(mutex_);
    if (given_) {
      status = ConverterInputStatus::endOfStream;
      return nullptr;
    }
    given_ = true;
    status = ConverterInputStatus::haveData;
    return &buffer_;
  }

 private:
  // Held by reference: the buffer must outlive this object and every convert call that uses it.
  const PCMBuffer& buffer_;
  std::mutex mutex_;
  bool given_ = false;
};

}  // namespace

// Only NonFiniteAudioError is caught; it becomes ASRError::invalidAudioData with its reason and a
// full stop. Any other exception passes through rethrow_exception uncaught and reaches the caller
// as it was.
[[noreturn]] void rethrowReadError(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const platform::audio::NonFiniteAudioError& e) {
    throw ASRError::invalidAudioData(e.reason() + ".");
  }
}

AudioConverter::AudioConverter(std::optional<AudioFormat> targetFormat, bool debug)
    : targetFormat_(targetFormat.value_or(AudioFormat::standard(16000, 1))), debug_(debug) {}

AudioConverter::AudioConverter(double sampleRate, bool debug)
    : targetFormat_(AudioFormat::standard(sampleRate, 1)), debug_(debug) {}

std::vector<float> AudioConverter::resampleAudioFile(const std::string& path) const {
  return resampleAudioFile(std::filesystem::path(path));
}

std::vector<float> AudioConverter::resampleAudioFile(const std::filesystem::path& url) const {
  AudioFileReader file(url);
  const AudioFormat& format = file.processingFormat();
  const double fileRate = format.sampleRate;
  const AudioFormat target = monoFloat(targetFormat_.sampleRate);
  // A negative length from the reader counts as zero, which keeps the reserve estimate below from
  // going negative.
  const int64_t length = std::max<int64_t>(file.length(), 0);

  // One converter for the whole file, fed a chunk of about a second at a
  // time: each chunk is made mono, then resampled by a resampler that keeps
  // its state from chunk to chunk, so the result has no seams and is the
  // same as resampling the whole mono list at once. No buffer of the whole
  // file exists but the result, whose room is reserved up front.
  auto converter = FormatConverter::make(format, target);
  if (!converter) throw AudioConverterError::failedToCreateConverter();
  converter->setQuality(ResamplerQuality::mastering);
  // Chunks are one second at the file rate, but at least 4096 frames: 44100 frames at 44.1 kHz,
  // 4096 at 2 kHz.
  const auto chunkFrames = static_cast<uint32_t>(std::max<int64_t>(4096, static_cast<int64_t>(fileRate)));
  PCMBuffer chunk = makeBuffer(format, chunkFrames);
  PCMBuffer output = makeBuffer(target, 16384);

  std::vector<float> samples;
  // Estimated output size: 441000 frames from 44.1 kHz to 16 kHz give 160000, reserved as 160064.
  // A zero file rate makes the estimate infinite or NaN, which fails the range test, so nothing is
  // reserved; an empty file also reserves nothing.
  const double expected = std::ceil(static_cast<double>(length) * target.sampleRate / fileRate);
  if (expected > 0 && expected < 1e12) {
    samples.reserve(static_cast<size_t>(expected) + 64);
    platform::memory::adviseHugePages(samples.data(), samples.capacity() * sizeof(float));
  }

  // Read errors reach the caller unchanged, after the converter returns.
  std::exception_ptr readError;
  bool ended = false;
  std::mutex endMutex;  // the converter may ask for input from another thread
  // Called by the converter whenever it needs input. After the first end, or after a read error,
  // every later call reports endOfStream again without touching the file.
  const auto input = [&](uint32_t, ConverterInputStatus& status) -> const PCMBuffer* {
    std::lock_guard lock(endMutex);
    if (!ended && file.framePosition() < file.length()) {
      const int64_t frames = std::min<int64_t>(file.length() - file.framePosition(), chunkFrames);
      try {
        // The read may throw; the exception is kept instead of passing through the converter, and
        // the chunk is emptied so that this call ends the stream.
        file.read(chunk, static_cast<uint32_t>(frames));
      } catch (...) {
        readError = std::current_exception();
        chunk.setFrameLength(0);
      }
      if (chunk.frameLength() > 0) {
        status = ConverterInputStatus::haveData;
        return &chunk;
      }
    }
    ended = true;
    status = ConverterInputStatus::endOfStream;
    return nullptr;
  };
  for (;;) {
    std::optional<platform::SystemError> error;
    // Each call fills the reused output buffer with as many resampled frames as fit, pulling
    // chunks through the callback as needed.
    const auto status = converter->convert(output, error, std::cref(input));
    // A stored read error is thrown before the converter's own status is looked at, so the
    // reader's error is the one the caller sees.
    if (readError) rethrowReadError(readError);
    if (status == ConverterOutputStatus::error) throw AudioConverterError::conversionFailed(error);
    appendFirstChannel(output, samples);
    // Frames delivered together with endOfStream are already appended before the loop stops.
    if (status == ConverterOutputStatus::endOfStream) break;
  }
  // The frames actually read, which can be fewer than the file length when reading stopped early.
  const auto inputFrames = static_cast<size_t>(file.framePosition());
  if (debug_ && fileRate != target.sampleRate && inputFrames > 0) {
    const double ratio = double(samples.size()) / double(inputFrames);
    logger_.debug("Audio conversion: " + std::to_string(inputFrames) + " samples → " +
                  std::to_string(samples.size()) + " samples, ratio: " + platform::numtext::shortest(ratio));
  }
  return samples;
}

std::vector<float> AudioConverter::extractMonoFloat32(const PCMBuffer& buffer) const {
  const uint32_t n = buffer.frameLength();
  if (n == 0) return {};
  const AudioFormat& f = buffer.format();
  // Already mono, float and non-interleaved: the valid frames are copied directly, with no
  // converter.
  if (f.channelCount == 1 && f.sampleType == SampleType::float32 && !f.interleaved) {
    const float* data = buffer.floatChannelData(0);
    return std::vector<float>(data, data + n);
  }
  // Otherwise the layout is converted to mono float at the buffer's own rate, in one convert call
  // into an output of the same capacity.
  const AudioFormat mono = monoFloat(f.sampleRate);
  auto converter = FormatConverter::make(f, mono);
  if (!converter) throw AudioConverterError::failedToCreateConverter();
  PCMBuffer output = makeBuffer(mono, buffer.frameCapacity());
  OneShotInput input(buffer);
  std::optional<platform::SystemError> error;
  const auto status = converter->convert(output, error, std::ref(input));
  if (status == ConverterOutputStatus::error) throw AudioConverterError::conversionFailed(error);
  std::vector<float> out;
  out.reserve(output.frameLength());
  appendFirstChannel(output, out);
  return out;
}

std::vector<float> AudioConverter::resampleWithAVAudio(std::span<const float> samples, double from, double to) const {
  const AudioFormat source = monoFloat(from);
  // A buffer counts its frames in 32 bits: more samples cannot be held.
  if (samples.size() > UINT32_MAX) throw AudioConverterError::failedToCreateBuffer();
  PCMBuffer buffer = makeBuffer(source, static_cast<uint32_t>(samples.size()));
  if (!samples.empty()) std::memcpy(buffer.floatChannelData(0), samples.data(), samples.size_bytes());
  buffer.setFrameLength(static_cast<uint32_t>(samples.size()));
  const AudioFormat destination = monoFloat(to);
  return convertBuffer(buffer, destination);
}

std::vector<float> AudioConverter::resample(std::span<const float> samples, double sampleRate) const {
  if (samples.empty()) return {};
  // Rates are compared exactly; equal rates return a copy with no resampling.
  if (sampleRate == targetFormat_.sampleRate) return std::vector<float>(samples.begin(), samples.end());
  return resampleWithAVAudio(samples, sampleRate, targetFormat_.sampleRate);
}

bool AudioConverter::isTargetFormat(const AudioFormat& format) const {
  return format.sampleRate == targetFormat_.sampleRate && format.channelCount == targetFormat_.channelCount &&
         format.sampleType == targetFormat_.sampleType && format.interleaved == targetFormat_.interleaved;
}

std::vector<float> AudioConverter::resampleBuffer(const PCMBuffer& buffer) const {
  // A buffer already in the target format is read directly, keeping only its first channel.
  if (isTargetFormat(buffer.format())) {
    std::vector<float> out;
    appendFirstChannel(buffer, out);
    return out;
  }
  return convertBuffer(buffer, targetFormat_);
}

std::vector<float> AudioConverter::resampleSampleBuffer(const SampleBuffer& sampleBuffer) const {
  // The sample buffer's PCM is first copied into a PCMBuffer, then converted like any other
  // buffer.
  const PCMBuffer buffer = extractAVAudioPCMBuffer(sampleBuffer);
  return convertBuffer(buffer, targetFormat_);
}

PCMBuffer AudioConverter::extractAVAudioPCMBuffer(const SampleBuffer& sampleBuffer) const {
  if (!sampleBuffer.formatDescription || !sampleBuffer.formatDescription->streamDescription) {
    throw AudioConverterError::sampleBufferFormatMissing();
  }
  const auto format = sampleBuffer.formatDescription->streamDescription->pcmFormat();
  if (!format) throw AudioConverterError::failedToCreateSourceFormat();
  // A buffer counts its frames in 32 bits, so a negative count or one above UINT32_MAX is refused
  // before the cast.
  if (sampleBuffer.numSamples < 0 || sampleBuffer.numSamples > UINT32_MAX) {
    throw AudioConverterError::failedToCreateBuffer();
  }
  const auto frames = static_cast<uint32_t>(sampleBuffer.numSamples);
  PCMBuffer buffer = makeBuffer(*format, frames);
  buffer.setFrameLength(frames);
  // A zero-frame buffer skips copyPCMData; any nonzero status from the copy throws
  // sampleBufferCopyFailed with that status.
  if (frames != 0) {
    const int32_t status = sampleBuffer.copyPCMData(0, frames, buffer);
    if (status != 0) throw AudioConverterError::sampleBufferCopyFailed(status);
  }
  return buffer;
}

std::vector<float> AudioConverter::convertBuffer(const PCMBuffer& buffer, const AudioFormat& format) const {
  // More than two channels bypass the platform converter and are mixed and interpolated by
  // linearResample.
  if (buffer.format().channelCount > 2) return linearResample(buffer, format);

  auto converter = FormatConverter::make(buffer.format(), format);
  if (!converter) throw AudioConverterError::failedToCreateConverter();
  converter->setQuality(ResamplerQuality::mastering);

  const uint32_t inputFrames = buffer.frameLength();
  // Output room for the whole result: 48000 frames from 48 kHz to 16 kHz give 16000, and the clamp
  // keeps the value inside uint32_t for the cast.
  const double capacity = std::ceil(format.sampleRate / buffer.format().sampleRate * inputFrames);
  const auto outputCapacity = static_cast<uint32_t>(std::clamp(capacity, 0.0, 4294967295.0));
  std::vector<float> result;
  result.reserve(outputCapacity);

  OneShotInput input(buffer);
  std::optional<platform::SystemError> error;
  {
    // The first call receives the whole input through OneShotInput and fills this buffer, which is
    // sized for the full result.
    PCMBuffer output = makeBuffer(format, outputCapacity);
    const auto status = converter->convert(output, error, std::ref(input));
    if (status == ConverterOutputStatus::error) throw AudioConverterError::conversionFailed(error);
    appendFirstChannel(output, result);
  }
  // Drain what the resampler still holds.
  for (;;) {
    // Each pass gets a fresh 4096-frame buffer; the loop ends only when the converter reports
    // endOfStream, and an error status throws.
    PCMBuffer output = makeBuffer(format, 4096);
    const auto status = converter->convert(output, error, std::ref(input));
    if (status == ConverterOutputStatus::error) throw AudioConverterError::conversionFailed(error);
    appendFirstChannel(output, result);
    if (status == ConverterOutputStatus::endOfStream) break;
  }
  if (debug_) {
    // An empty buffer has no ratio: 0 / 0 is logged as "nan".
    const double ratio = double(result.size()) / double(inputFrames);
    logger_.debug("Audio conversion: " + std::to_string(inputFrames) + " samples → " + std::to_string(result.size()) +
                  " samples, ratio: " + platform::numtext::shortest(ratio));
  }
  return result;
}

std::vector<float> AudioConverter::linearResample(const PCMBuffer& buffer, const AudioFormat& format) const {
  const AudioFormat& source = buffer.format();
  // Only float samples can be mixed here; any other sample type is refused as
  // failedToCreateBuffer.
  if (source.sampleType != SampleType::float32) throw AudioConverterError::failedToCreateBuffer();
  const uint32_t channels = source.channelCount;
  const uint32_t n = buffer.frameLength();
  const size_t stride = buffer.stride();

  std::vector<float> mono(n, 0.0f);
  for (uint32_t c = 0; c < channels; ++c) {
    const float* data = buffer.floatChannelData(c);
    // Stride steps over interleaved frames. Each channel's samples are summed and then scaled by
    // 1/channels, so three channels holding 0.3, 0.6 and 0.9 average to 0.6.
    for (uint32_t i = 0; i < n; ++i) mono[i] += data[i * stride];
  }
  const float scale = 1.0f / static_cast<float>(channels);
  for (float& v : mono) v *= scale;

  // At the same rate the averaged mono signal is returned without interpolation and without the
  // debug log.
  if (source.sampleRate == format.sampleRate) return mono;

  const double ratio = source.sampleRate / format.sampleRate;
  // The output count truncates: 10 frames from 48 kHz to 16 kHz, ratio 3, give 3 outputs at
  // positions 0, 3 and 6.
  const auto outCount = static_cast<size_t>(static_cast<double>(n) / ratio);
  std::vector<float> out(outCount, 0.0f);
  for (size_t i = 0; i < outCount; ++i) {
    const double position = ratio * static_cast<double>(i);
    const auto k = static_cast<size_t>(position);
    // Each output blends the two nearest inputs: from 44.1 kHz to 16 kHz the ratio is 2.75625, so
    // output 1 is 0.24375 * mono[2] + 0.75625 * mono[3]. On the last sample that sample is used
    // alone, and a position beyond it leaves 0.
    if (k + 1 < n) {
      const auto f = static_cast<float>(position - static_cast<double>(k));
      out[i] = (1 - f) * mono[k] + f * mono[k + 1];
    } else if (k < n) {
      out[i] = mono[k];
    }
  }
  if (debug_) {
    logger_.debug("Manual resampling: " + std::to_string(channels) + " channels → mono, " +
                  platform::numtext::shortest(source.sampleRate) + "Hz → " +
                  platform::numtext::shortest(format.sampleRate) + "Hz");
  }
  return out;
}

}  // namespace sonavek
