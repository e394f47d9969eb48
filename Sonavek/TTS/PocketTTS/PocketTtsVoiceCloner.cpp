/*
 * Builds a PocketTTS voice from a recording and stores it. The file form of cloneVoice decodes
 * through loadAudio; the sample form checks the duration, feeds at most encoderInputSamples into
 * the encoder's "audio" input, and keeps only the conditioning frames that cover real samples,
 * copied out by extractConditioning. saveVoice and loadVoice write and read that prompt as raw
 * float bytes and apply the same row-width and frame-count checks, so a voice that saves also
 * loads back.
 */
#include "Sonavek/TTS/PocketTTS/PocketTtsVoiceCloner.hpp"

#include "Platform/Core/Files.hpp"
#include "Platform/Core/NumberText.hpp"
#include "Platform/DSP/Float16.hpp"
#include "Platform/ML/FeatureProvider.hpp"
#include "Platform/ML/Model.hpp"
#include "Sonavek/Shared/Audio/AudioConverter.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsConstants.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

namespace sonavek::PocketTtsVoiceCloner {

namespace {
namespace cloner {

constexpr std::int64_t embeddingDim = PocketTtsConstants::embeddingDim;

const AppLogger& logger() {
  static const AppLogger log("PocketTtsVoiceCloner");
  return log;
}

// Integer division truncates: 1500 bytes are logged as 1 KB.
std::string kilobytes(std::uintmax_t bytes) { return std::to_string(bytes / 1024); }

}  // namespace cloner
}  // namespace

// Any std::exception raised inside the try block is rethrown as processingFailed, prefixed "Failed
// to load audio file: " with its message.
std::vector<float> loadAudio(const std::filesystem::path& file) {
  try {
    const AudioConverter converter(static_cast<double>(sampleRate));
    auto samples = converter.resampleAudioFile(file);
    // An empty decode is refused here, so the file form never hands zero samples to cloneVoice.
    if (samples.empty()) throw PocketTTSError::processingFailed("Audio file contains no samples");
    return samples;
  } catch (const std::exception& e) {
    throw PocketTTSError::processingFailed("Failed to load audio file: " + std::string(e.what()));
  }
}

PocketTtsVoiceData cloneVoice(const std::filesystem::path& file, const platform::ml::Model& encoder) {
  return cloneVoice(loadAudio(file), encoder);
}

std::vector<float> extractConditioning(const platform::ml::MultiArray& output, std::int64_t frames,
                                       std::int64_t embDim) {
  const auto& shape = output.shape();
  if (shape.size() < 3) {
    throw PocketTTSError::processingFailed("Encoder conditioning output has " + std::to_string(shape.size()) +
                                           " dimensions, expected 3");
  }
  const bool half = output.dataType() == platform::ml::ArrayDataType::float16;
  if (!half && output.dataType() != platform::ml::ArrayDataType::float32) {
    throw PocketTTSError::processingFailed("Encoder conditioning output holds " + platform::ml::name(output.dataType()) +
                                           " values, expected float16 or float32");
  }
  // Requests beyond the output's extent are clamped and negative ones become zero, so reads stay
  // within shape[1] frames and shape[2] values.
  frames = std::clamp<std::int64_t>(frames, 0, shape[1]);
  embDim = std::clamp<std::int64_t>(embDim, 0, shape[2]);
  const auto& strides = output.strides();
  const std::int64_t s1 = strides[1], s2 = strides[2];
  // Contiguous means each row's values are adjacent and rows follow without gaps, so frames ×
  // embDim values can be converted or copied in one block; otherwise each element is fetched
  // through its strides.
  const bool contiguous = s2 == 1 && s1 == embDim;
  const std::size_t count = static_cast<std::size_t>(frames * embDim);
  std::vector<float> out(count, 0.0f);
  // Zero frames or zero width leaves nothing to copy, and the empty vector is returned.
  if (count == 0) return out;
  if (half) {
    // float16 values are read as raw 16-bit patterns and widened by convertHalfToFloat.
    const auto* data = static_cast<const std::uint16_t*>(output.dataPointer());
    if (contiguous) {
      platform::dsp::convertHalfToFloat(data, out.data(), count);
    } else {
      // Batch index 0 is the start of the data, so element [0, f, e] lies f × s1 + e × s2 elements
      // from it.
      for (std::int64_t f = 0; f < frames; ++f)
        for (std::int64_t e = 0; e < embDim; ++e)
          platform::dsp::convertHalfToFloat(data + f * s1 + e * s2, &out[static_cast<std::size_t>(f * embDim + e)], 1);
    }
  } else {
    const auto* data = static_cast<const float*>(output.dataPointer());
    if (contiguous) {
      std::memcpy(out.data(), data, count * sizeof(float));
    } else {
      for (std::int64_t f = 0; f < frames; ++f)
        for (std::int64_t e = 0; e < embDim; ++e) out[static_cast<std::size_t>(f * embDim + e)] = data[f * s1 + e * s2];
    }
  }
  return out;
}

PocketTtsVoiceData cloneVoice(const std::vector<float>& samples, const platform::ml::Model& encoder) {
  const std::size_t n = samples.size();
  const double duration = static_cast<double>(n) / static_cast<double>(sampleRate);
  // The duration counts all samples, even past the encoder window: 12000 samples are 0.5 s and are
  // refused.
  if (duration < minDurationSeconds) {
    throw PocketTTSError::processingFailed("Audio too short for voice cloning: " + platform::numtext::format("%.1f", duration) +
                                           "s (minimum " + platform::numtext::shortest(minDurationSeconds) +
                                           "s required)");
  }
  // At most encoderInputSamples (ten seconds at 24 kHz) reach the encoder; later samples are
  // dropped.
  const std::size_t used = std::min<std::size_t>(n, encoderInputSamples);
  cloner::logger().info("Encoding " + std::to_string(used) + " samples (" + platform::numtext::format("%.1f", duration) +
                        "s) padded/truncated to " + std::to_string(encoderInputSamples));
  platform::ml::MultiArray audio({1, 1, encoderInputSamples}, platform::ml::ArrayDataType::float32);
  // Only the first `used` samples are written into the full-length input array; the rest of it is
  // not set here.
  std::memcpy(audio.dataPointer(), samples.data(), used * sizeof(float));
  platform::ml::DictionaryFeatureProvider inputs;
  inputs.set("audio", audio);
  const auto output = encoder.prediction(inputs);
  const auto conditioning = output.multiArray("conditioning");
  if (!conditioning) throw PocketTTSError::processingFailed("Failed to get conditioning output from encoder");
  if (conditioning->shape().size() < 3) {
    throw PocketTTSError::processingFailed("Encoder conditioning output has " +
                                           std::to_string(conditioning->shape().size()) + " dimensions, expected 3");
  }
  const std::int64_t frames = conditioning->shape()[1];
  const std::int64_t dim = conditioning->shape()[2];
  // Frames covering real audio: ceil(used / frameSize), capped at the encoder's frame count. 36000
  // samples give (36000 + 1919) / 1920 = 19 frames; a full window of 240000 gives 125, the stored
  // maximum.
  const std::int64_t kept = std::min<std::int64_t>((static_cast<std::int64_t>(used) + frameSize - 1) / frameSize, frames);
  cloner::logger().info("Encoded to " + std::to_string(frames) + " frames, using " + std::to_string(kept));
  auto flat = extractConditioning(*conditioning, kept, dim);
  // Checks that the flattened prompt holds exactly kept rows of dim values before it becomes the
  // voice.
  if (static_cast<std::int64_t>(flat.size()) != kept * dim) {
    throw PocketTTSError::processingFailed("Conditioning extraction mismatch: got " + std::to_string(flat.size()) +
                                           ", expected " + std::to_string(kept * dim));
  }
  PocketTtsVoiceData voice;
  voice.audioPrompt = std::move(flat);
  // promptLength counts rows; each row has the dim values the encoder reported.
  voice.promptLength = static_cast<int>(kept);
  return voice;
}

void saveVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file) {
  const std::size_t values = voice.audioPrompt.size();
  // Refused here rather than written as a file that cannot be loaded back.
  if (values == 0) throw PocketTTSError::processingFailed("Cannot save a voice without prompt frames");
  // Rows must be whole 1024-value frames, the width loadVoice divides by.
  if (values % static_cast<std::size_t>(cloner::embeddingDim) != 0) {
    throw PocketTTSError::processingFailed("Cannot save a voice of " + std::to_string(values) +
                                           " values: not whole frames of " + std::to_string(cloner::embeddingDim));
  }
  const std::size_t frames = values / static_cast<std::size_t>(cloner::embeddingDim);
  if (frames > static_cast<std::size_t>(maxVoiceFrames)) {
    throw PocketTTSError::processingFailed("Cannot save a voice of " + std::to_string(frames) + " frames (max " +
                                           std::to_string(maxVoiceFrames) + ")");
  }
  // Four bytes per float in the machine's own byte order with no header, so the file size alone
  // gives the frame count.
  std::vector<std::uint8_t> bytes(values * 4);
  std::memcpy(bytes.data(), voice.audioPrompt.data(), bytes.size());
  platform::files::writeAtomically(file, bytes.data(), bytes.size());
  cloner::logger().info("Saved voice to " + file.filename().string() + " (" + cloner::kilobytes(bytes.size()) + " KB)");
}

PocketTtsVoiceData loadVoice(const std::filesystem::path& file) {
  // The read is capped at 64 << 20 bytes (64 MiB), far above the 512000 bytes of 125 frames.
  const auto bytes = platform::files::readRegularBytes(file, std::size_t{64} << 20);
  const std::size_t b = bytes.size();
  // Whole floats only: up to three trailing bytes are dropped, so 4099 bytes give 1024 values, one
  // frame.
  const std::size_t v = b / 4;
  // Files under four bytes, empty ones included, and value counts that are not whole rows are
  // refused with the same size message.
  if (b < 4 || v % static_cast<std::size_t>(cloner::embeddingDim) != 0) {
    throw PocketTTSError::processingFailed("Invalid voice file size: " + std::to_string(b) +
                                           " bytes (not divisible by embedding dim " +
                                           std::to_string(cloner::embeddingDim) + ")");
  }
  const std::size_t frames = v / static_cast<std::size_t>(cloner::embeddingDim);
  if (frames > static_cast<std::size_t>(maxVoiceFrames)) {
    throw PocketTTSError::processingFailed("Voice file too large: " + std::to_string(frames) + " frames (max " +
                                           std::to_string(maxVoiceFrames) + ")");
  }
  PocketTtsVoiceData voice;
  voice.audioPrompt.resize(v);
  // Bytes are copied back in the machine's byte order, matching saveVoice.
  std::memcpy(voice.audioPrompt.data(), bytes.data(), v * 4);
  voice.promptLength = static_cast<int>(frames);
  cloner::logger().info("Loaded voice from " + file.filename().string() + ": " + std::to_string(frames) + " frames (" +
                        cloner::kilobytes(b) + " KB)");
  return voice;
}

}  // namespace sonavek::PocketTtsVoiceCloner
