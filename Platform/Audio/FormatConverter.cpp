/*
 * Converts PCM between formats by staging each input buffer as interleaved floats of the output's
 * channel count. The staged frames are then copied through unchanged or passed through a libsoxr
 * resampler made on first use, and stored in the output's sample type. `convert` drives the loop:
 * it drains staged frames first, flushes the resampler once input has ended, and only otherwise
 * pulls a new buffer from the input block. The staging vector, its frame offset, the resampler
 * handle and the end and flush flags persist across calls, so a stream continues without seams
 * until `reset` clears them.
 */
#include "Platform/Audio/FormatConverter.hpp"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace platform::audio {

namespace {

// Upper bound on frames handed to soxr_process in one call; a larger staged buffer is fed over
// several loop passes.
constexpr size_t maxFeedFrames = 65536;

// All conversion failures share this domain and code; only the reason in the message differs.
SystemError converterError(const std::string& why) {
  return SystemError("AudioConverterError", -50, "The audio could not be converted (" + why + ").");
}

// True when the output's memory already is interleaved floats (float32 with one channel, or
// interleaved float32), so memcpy or the resampler can write straight into it with no scratch
// copy.
bool writesDirectly(const AudioFormat& f) {
  return f.sampleType == SampleType::float32 && (f.channelCount == 1 || f.interleaved);
}

template <typename T>
void storeFromFloat(const float* src, T* dst, size_t stride, size_t frames, size_t srcStride);

template <>
void storeFromFloat<float>(const float* src, float* dst, size_t stride, size_t frames, size_t srcStride) {
  for (size_t i = 0; i < frames; ++i) dst[i * stride] = src[i * srcStride];
}
template <>
void storeFromFloat<double>(const float* src, double* dst, size_t stride, size_t frames, size_t srcStride) {
  for (size_t i = 0; i < frames; ++i) dst[i * stride] = src[i * srcStride];
}
template <>
void storeFromFloat<int16_t>(const float* src, int16_t* dst, size_t stride, size_t frames, size_t srcStride) {
  for (size_t i = 0; i < frames; ++i) {
    // Scales to the 16-bit range and clamps before rounding: 1.0 gives 32768, clamped to 32767;
    // -1.0 gives -32768; 0.5 gives 16384.
    const float v = std::clamp(src[i * srcStride] * 32768.0f, -32768.0f, 32767.0f);
    dst[i * stride] = static_cast<int16_t>(std::lrint(v));
  }
}
template <>
void storeFromFloat<int32_t>(const float* src, int32_t* dst, size_t stride, size_t frames, size_t srcStride) {
  for (size_t i = 0; i < frames; ++i) {
    // Done in double because a float cannot hold 2147483647 exactly; 1.0 becomes 2147483648 and is
    // clamped to 2147483647.
    const double v = std::clamp(double(src[i * srcStride]) * 2147483648.0, -2147483648.0, 2147483647.0);
    dst[i * stride] = static_cast<int32_t>(std::llrint(v));
  }
}

}  // namespace

std::unique_ptr<FormatConverter> FormatConverter::make(const AudioFormat& from, const AudioFormat& to) {
  if (!from.isValid() || !to.isValid()) return nullptr;
  return std::unique_ptr<FormatConverter>(new FormatConverter(from, to));
}

// Whether to resample is decided once from the two rates; with equal rates no resampler is ever
// created.
FormatConverter::FormatConverter(const AudioFormat& from, const AudioFormat& to)
    : from_(from), to_(to), needsResampling_(from.sampleRate != to.sampleRate) {}

FormatConverter::~FormatConverter() {
  if (soxr_) soxr_delete(static_cast<soxr_t>(soxr_));
}

// Dropping the resampler makes the next convert create a fresh one with the current quality, and
// clearing the staging keeps frames of the old stream out of the new one.
void FormatConverter::reset() {
  if (soxr_) soxr_delete(static_cast<soxr_t>(soxr_));
  soxr_ = nullptr;
  inputEnded_ = false;
  flushed_ = false;
  pending_.clear();
  pendingOffset_ = 0;
}

void FormatConverter::stage(const PCMBuffer& input) {
  const uint32_t inCh = from_.channelCount;
  const uint32_t outCh = to_.channelCount;
  const uint32_t n = input.frameLength();
  // stage is called only after every staged frame was consumed, so restarting the offset at 0
  // loses nothing.
  pendingOffset_ = 0;
  const size_t inStride = input.stride();

  // Fast paths for float input, the common case. Every staged sample is
  // written, so the staging keeps its memory from one block to the next
  // and is not cleared first.
  if (from_.sampleType == SampleType::float32 && outCh == 1) {
    pending_.resize(n);
    float* out = pending_.data();
    if (inCh == 1) {
      std::memcpy(out, input.floatChannelData(0), sizeof(float) * n);
      return;
    }
    // The channels are added in order onto 0 and then scaled, the same
    // operations in the same order for every channel count.
    const float scale = 1.0f / static_cast<float>(inCh);
    const float* first = input.floatChannelData(0);
    if (inCh == 2) {
      const float* second = input.floatChannelData(1);
      // Example: samples 0.5 and 0.25 give (0.0 + 0.5 + 0.25) * 0.5 = 0.375.
      for (uint32_t i = 0; i < n; ++i) out[i] = ((0.0f + first[i * inStride]) + second[i * inStride]) * scale;
      return;
    }
    for (uint32_t i = 0; i < n; ++i) out[i] = 0.0f + first[i * inStride];
    for (uint32_t c = 1; c < inCh; ++c) {
      const float* src = input.floatChannelData(c);
      for (uint32_t i = 0; i < n; ++i) out[i] += src[i * inStride];
    }
    for (uint32_t i = 0; i < n; ++i) out[i] *= scale;
    return;
  }
  // Zero-filled because output channels without a source channel must stay silent.
  pending_.assign(static_cast<size_t>(n) * outCh, 0.0f);
  if (from_.sampleType == SampleType::float32) {
    for (uint32_t c = 0; c < outCh; ++c) {
      // Mono input feeds every output channel; otherwise output c takes input c, and extra outputs
      // (channels 2 and 3 of a 2-to-4 conversion) are skipped and keep their zeros.
      const uint32_t srcCh = inCh == 1 ? 0 : c;
      if (srcCh >= inCh) continue;
      const float* src = input.floatChannelData(srcCh);
      for (uint32_t i = 0; i < n; ++i) pending_[size_t(i) * outCh + c] = src[i * inStride];
    }
    return;
  }

  // Non-float input to mono: every sample is read through sampleAsFloat and summed onto the zeros,
  // and the sum is averaged only when there is more than one channel.
  if (outCh == 1) {
    const float scale = 1.0f / static_cast<float>(inCh);
    for (uint32_t c = 0; c < inCh; ++c)
      for (uint32_t i = 0; i < n; ++i) pending_[i] += sampleAsFloat(input, c, i);
    if (inCh > 1)
      for (uint32_t i = 0; i < n; ++i) pending_[i] *= scale;
    return;
  }
  for (uint32_t c = 0; c < outCh; ++c) {
    const uint32_t srcCh = inCh == 1 ? 0 : c;
    if (srcCh >= inCh) continue;
    for (uint32_t i = 0; i < n; ++i) pending_[size_t(i) * outCh + c] = sampleAsFloat(input, srcCh, i);
  }
}

float* FormatConverter::outputTarget(PCMBuffer& output, uint32_t offset, uint32_t frames) {
  // For interleaved float output, the frame offset times the channel count is the float index of
  // that frame's first sample.
  if (writesDirectly(to_)) return output.floatChannelData(0) + static_cast<size_t>(offset) * to_.channelCount;
  // Otherwise the frames go to interleaved float scratch, which commitOutput then stores in the
  // output's own sample type and layout.
  scratch_.resize(static_cast<size_t>(frames) * to_.channelCount);
  return scratch_.data();
}

void FormatConverter::commitOutput(PCMBuffer& output, uint32_t offset, uint32_t frames) {
  // Nothing to store when the frames were written in place or none were produced.
  if (writesDirectly(to_) || frames == 0) return;
  const uint32_t ch = to_.channelCount;
  const size_t stride = output.stride();
  // Each output channel reads every ch-th scratch float starting at c and writes at the output's
  // own stride, so one loop serves interleaved and planar outputs.
  for (uint32_t c = 0; c < ch; ++c) {
    const float* src = scratch_.data() + c;
    const size_t at = static_cast<size_t>(offset) * stride;
    switch (to_.sampleType) {
      case SampleType::float32: storeFromFloat(src, output.floatChannelData(c) + at, stride, frames, ch); break;
      case SampleType::float64: storeFromFloat(src, output.doubleChannelData(c) + at, stride, frames, ch); break;
      case SampleType::int16: storeFromFloat(src, output.int16ChannelData(c) + at, stride, frames, ch); break;
      case SampleType::int32: storeFromFloat(src, output.int32ChannelData(c) + at, stride, frames, ch); break;
    }
  }
}

ConverterOutputStatus FormatConverter::convert(PCMBuffer& output, std::optional<SystemError>& error,
                                               const ConverterInputBlock& input) {
  error.reset();
  // The length is zeroed first so that every early return leaves an empty output.
  output.setFrameLength(0);
  if (output.format() != to_) {
    error = converterError("the output buffer is not in the converter's output format");
    return ConverterOutputStatus::error;
  }
  const uint32_t cap = output.frameCapacity();
  const uint32_t outCh = to_.channelCount;
  uint32_t written = 0;

  // The resampler is created with the quality set at that moment; after a flush it is not
  // recreated, so calls after endOfStream produce nothing until reset.
  if (needsResampling_ && soxr_ == nullptr && !flushed_) {
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t q = soxr_quality_spec(quality_ == ResamplerQuality::mastering ? SOXR_VHQ : SOXR_HQ, 0);
    const soxr_runtime_spec_t rt = soxr_runtime_spec(1);
    soxr_error_t err = nullptr;
    soxr_ = soxr_create(from_.sampleRate, to_.sampleRate, outCh, &err, &io, &q, &rt);
    // On failure the handle is released and left null, so the next convert tries to create it
    // again.
    if (err != nullptr || soxr_ == nullptr) {
      if (soxr_) soxr_delete(static_cast<soxr_t>(soxr_));
      soxr_ = nullptr;
      error = converterError(err ? err : "no resampler");
      return ConverterOutputStatus::error;
    }
  }

  ConverterOutputStatus status = ConverterOutputStatus::haveData;
  for (;;) {
    // A full output returns haveData even when staged frames or frames held by the resampler
    // remain; they come out in the next call.
    if (written == cap) {
      status = ConverterOutputStatus::haveData;
      break;
    }
    // Frames still staged: the staging holds outCh floats per frame, minus the frames already
    // consumed.
    const size_t pendingFrames = pending_.size() / outCh - pendingOffset_;
    const uint32_t room = cap - written;
    if (pendingFrames > 0) {
      const float* in = pending_.data() + pendingOffset_ * outCh;
      float* out = outputTarget(output, written, room);
      size_t idone = 0, odone = 0;
      if (!needsResampling_) {
        // Without resampling, input and output frames correspond one to one, limited by the room
        // left.
        idone = odone = std::min<size_t>(pendingFrames, room);
        std::memcpy(out, in, sizeof(float) * odone * outCh);
      } else {
        // Feed the resampler a slice at a time: it copies what it is given
        // into its own queue, so a whole recording at once would double the
        // memory it needs.
        const size_t slice = std::min<size_t>(pendingFrames, maxFeedFrames);
        soxr_error_t err = soxr_process(static_cast<soxr_t>(soxr_), in, slice, &idone, out, room, &odone);
        if (err != nullptr) {
          error = converterError(err);
          status = ConverterOutputStatus::error;
          break;
        }
      }
      commitOutput(output, written, static_cast<uint32_t>(odone));
      // The resampler may take more input than it emits, holding some in its filter, so the input
      // offset and the output count advance separately.
      pendingOffset_ += idone;
      written += static_cast<uint32_t>(odone);
      continue;
    }
    if (inputEnded_) {
      if (!needsResampling_ || flushed_) {
        status = ConverterOutputStatus::endOfStream;
        break;
      }
      float* out = outputTarget(output, written, room);
      size_t odone = 0;
      // Null input tells soxr that the input has ended, so it emits the samples still held in its
      // filter.
      soxr_error_t err = soxr_process(static_cast<soxr_t>(soxr_), nullptr, 0, nullptr, out, room, &odone);
      if (err != nullptr) {
        error = converterError(err);
        status = ConverterOutputStatus::error;
        break;
      }
      commitOutput(output, written, static_cast<uint32_t>(odone));
      written += static_cast<uint32_t>(odone);
      // Draining goes on over passes and calls until soxr emits nothing; only then is it deleted
      // and the stream marked flushed.
      if (odone == 0) {
        flushed_ = true;
        soxr_delete(static_cast<soxr_t>(soxr_));
        soxr_ = nullptr;
      }
      continue;
    }
    ConverterInputStatus inStatus = ConverterInputStatus::endOfStream;
    const double ratio = from_.sampleRate / to_.sampleRate;
    // Asks for enough input to fill the room left: 1024 frames of room from 48000 Hz to 16000 Hz
    // gives ratio 3 and 3072 frames. The count is capped to the uint32 range and is never below 1.
    const auto wanted = static_cast<uint32_t>(std::min(std::ceil(room * ratio), 4294967295.0));
    const PCMBuffer* buffer = input(std::max<uint32_t>(wanted, 1), inStatus);
    if (inStatus == ConverterInputStatus::haveData && buffer != nullptr && buffer->frameLength() > 0) {
      // A format mismatch ends the call with an error; the frames already written are still
      // reported through the frame length.
      if (buffer->format() != from_) {
        error = converterError("the input buffer is not in the converter's input format");
        status = ConverterOutputStatus::error;
        break;
      }
      stage(*buffer);
      continue;
    }
    // The frames written so far are returned; the staging and resampler state stay for the next
    // call.
    if (inStatus == ConverterInputStatus::noDataNow) {
      status = ConverterOutputStatus::inputRanDry;
      break;
    }
    // End of stream, or "data" without frames, which can only mean the same.
    inputEnded_ = true;
  }
  // written never exceeds the capacity, so setting the length cannot throw here.
  output.setFrameLength(written);
  return status;
}

}  // namespace platform::audio
