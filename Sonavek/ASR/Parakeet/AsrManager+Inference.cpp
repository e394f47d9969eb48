/*
 * Runs one window of audio through the preprocessor, an optional encoder and a TDT decoder for
 * AsrManager, and turns the decoder's hypothesis into an ASRResult. transcribeWithState checks
 * readiness and minimum length, hands audio longer than one model window to runChunked, and
 * otherwise pads to the fixed window before calling executeMLInferenceWithTimings. That method
 * builds the preprocessor input in a pooled array, feeds the encoder the features it names, and
 * passes the encoder output and length to tdtDecodeWithTimings. The decoder class is then picked
 * by the loaded model version. The caller's TdtDecoderState is passed by reference down to the
 * decoder.
 */
#include "Sonavek/ASR/Parakeet/AsrManager.hpp"

#include "Sonavek/ASR/Parakeet/ASRConstants.hpp"
#include "Sonavek/ASR/Parakeet/ASRError.hpp"
#include "Sonavek/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"
#include "Sonavek/ASR/Parakeet/TDT/Decoder/TdtDecoderV2.hpp"
#include "Sonavek/ASR/Parakeet/TDT/Decoder/TdtDecoderV3.hpp"
#include "Sonavek/Shared/Audio/ArrayAudioSampleSource.hpp"
#include "Sonavek/Shared/ML/MLArrayCache.hpp"

#include "Platform/Core/Error.hpp"
#include "Platform/Text/Text.hpp"

#include <algorithm>
#include <cmath>
#include <set>

namespace sonavek {

namespace {

// One model window is 240000 samples (15 s at 16 kHz). One encoder frame is 1280 samples.
constexpr int kWindow = ASRConstants::maxModelSamples;
constexpr int kEncoderFrame = ASRConstants::samplesPerEncoderFrame;

using platform::throwIfCancelled;

// For example, {"b", "a"} gives "a, b", and an empty set gives an empty string.
std::string joinedSorted(const std::set<std::string>& names) {
  std::string out;
  for (const auto& name : names) {  // std::set is already in ascending order
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// Gives the pooled input array back however the window inference ends.
struct PooledArrayReturn {
  // The array is null when the input had no "audio_signal", and then nothing is returned to the
  // cache.
  platform::ml::MultiArray array;
  // The destructor runs on a normal return and during exception unwinding, so the cache gets the
  // array back either way.
  ~PooledArrayReturn() {
    if (!array.isNull()) sharedMLArrayCache().returnArray(array);
  }
};

}  // namespace

ASRResult AsrManager::transcribeWithState(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                          std::optional<Language> language, std::stop_token stop) {
  if (!isAvailable()) throw ASRError::notInitialized();
  const size_t n = samples.size();
  // At 16000 Hz the minimum is 4800 samples; 4799 samples throw invalidAudioData.
  if (n < static_cast<size_t>(static_cast<int64_t>(double(config_.sampleRate) * 0.3))) {
    throw ASRError::invalidAudioData();
  }
  const auto startTime = std::chrono::steady_clock::now();

  // Exactly 240000 samples still takes the single-window path below.
  if (n > static_cast<size_t>(kWindow)) {
    // The in-memory source owns a copy: the chunk tasks outlive no call, but
    // the caller's vector is not ours to share.
    auto source = std::make_shared<ArrayAudioSampleSource>(samples);
    return runChunked(std::move(source), static_cast<int64_t>(n), startTime, language, stop);
  }

  // Frame-align when the aligned length still fits the window, then pad.
  std::vector<float> padded;
  padded.reserve(kWindow);
  padded.assign(samples.begin(), samples.end());
  // For example, n = 5000 rounds up to 5120 (4 frames), which becomes validLength. For n = 239500,
  // the aligned length is 240640, which exceeds the window, so validLength stays 239500.
  size_t aligned = ((n + kEncoderFrame - 1) / kEncoderFrame) * kEncoderFrame;
  int validLength = static_cast<int>(n);
  if (aligned > n && aligned <= static_cast<size_t>(kWindow)) {
    padded.resize(aligned, 0.0f);
    validLength = static_cast<int>(aligned);
  }
  // The model always receives a full 240000-sample buffer, and validLength tells it how much is
  // real.
  padded.resize(kWindow, 0.0f);

  // validLength is passed as the original length, with no explicit frame count. The frames decoded
  // are therefore ceil(validLength / 1280): 4 for 5120. Offset 0 and isLastChunk true mark this as
  // the whole utterance.
  InferenceResult inference = executeMLInferenceWithTimings(padded, validLength, std::nullopt, decoderState, 0, true,
                                                            0, language, std::nullopt, std::nullopt, stop);
  const double processingTime =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime).count();

  const TdtHypothesis& h = inference.hypothesis;
  ASRResult result;
  result.text = convertTokensToText(h.ySequence);
  result.tokenTimings = createTokenTimings(h.ySequence, h.timestamps, h.tokenConfidences, h.tokenDurations);
  // Confidence receives the token count, whether the trimmed text is empty, and the per-token
  // confidences.
  result.confidence = calculateConfidence(static_cast<int>(h.ySequence.size()),
                                          platform::text::trimmed(result.text).empty(), h.tokenConfidences);
  // Duration uses the unpadded length: 5000 samples at 16000 Hz give 0.3125 s.
  result.duration = double(n) / double(config_.sampleRate);
  result.processingTime = processingTime;
  return result;
}

int AsrManager::framesToDecode(std::optional<int> actualAudioFrames, std::optional<int> originalLength,
                               size_t paddedLength) {
  // An explicit frame count wins. Otherwise the original length is used, then the padded length; a
  // full 240000-sample window gives ceil(187.5) = 188.
  if (actualAudioFrames) return *actualAudioFrames;
  const double length = originalLength ? double(*originalLength) : double(paddedLength);
  return static_cast<int>(std::ceil(length / double(kEncoderFrame)));
}

AsrManager::InferenceResult AsrManager::executeMLInferenceWithTimings(
    const std::vector<float>& paddedAudio, std::optional<int> originalLength, std::optional<int> actualAudioFrames,
    TdtDecoderState& decoderState, int contextFrameAdjustment, bool isLastChunk, int globalFrameOffset,
    std::optional<Language> language, std::optional<int> emitTokensAfterGlobalFrame,
    std::optional<int> initialTimeIndexOverride, std::stop_token stop) {
  platform::ml::DictionaryFeatureProvider input = preparePreprocessorInput(paddedAudio, originalLength);
  // The guard takes the array right after the input is built, so any later throw or cancellation
  // still returns it to the cache.
  PooledArrayReturn pooled;
  if (auto signal = input.multiArray("audio_signal")) pooled.array = *signal;

  // The models are read once; the lock is not held while they run.
  const ModelPtr preprocessor = preprocessorModel();
  const ModelPtr encoder = encoderModel();
  // Only the preprocessor is required here. Without an encoder, the preprocessor's output must
  // itself carry "encoder" and "encoder_length".
  if (!preprocessor) throw ASRError::notInitialized();
  const platform::ml::PredictionOptions options = predictionOptions();

  // Cancellation is checked before each model call, not while a model runs.
  throwIfCancelled(stop);
  platform::ml::DictionaryFeatureProvider preprocessorOutput = preprocessor->prediction(input, options);

  platform::ml::DictionaryFeatureProvider encoderOutput;
  if (encoder) {
    // Feature names the encoder needs come from the preprocessor's output,
    // else from its input.
    std::vector<std::string> needed;
    for (const auto& d : encoder->modelDescription().inputs) needed.push_back(d.name);
    bool allPresent = true;
    // allPresent stops querying the output once a name is missing.
    for (const auto& name : needed) allPresent = allPresent && preprocessorOutput.featureValue(name).has_value();
    platform::ml::DictionaryFeatureProvider encoderInput;
    // When every name is covered, the whole preprocessor output is passed on, including any extra
    // features.
    if (allPresent) {
      encoderInput = preprocessorOutput;
    } else {
      for (const auto& name : needed) {
        if (auto v = preprocessorOutput.featureValue(name)) {
          encoderInput.set(name, *v);
        } else if (auto w = input.featureValue(name)) {
          encoderInput.set(name, *w);
        } else {
          // The message lists both sets of available names, each sorted, so the missing input can
          // be matched against them.
          throw ASRError::processingFailed("Missing required encoder input: " + name + ". Available inputs: " +
                                           joinedSorted(preprocessorOutput.featureNames()) + ", " +
                                           "fallback inputs: " + joinedSorted(input.featureNames()));
        }
      }
    }
    throwIfCancelled(stop);
    encoderOutput = encoder->prediction(encoderInput, options);
  } else {
    encoderOutput = preprocessorOutput;
  }

  platform::ml::MultiArray encoderArray = extractFeatureValue(encoderOutput, "encoder", "Invalid encoder output");
  platform::ml::MultiArray lengths =
      extractFeatureValue(encoderOutput, "encoder_length", "Invalid encoder output length");
  // The number of valid encoder frames is read from the first element of "encoder_length".
  const int encoderSequenceLength = static_cast<int>(lengths.value(0));
  const int frames = framesToDecode(actualAudioFrames, originalLength, paddedAudio.size());

  TdtHypothesis hypothesis =
      tdtDecodeWithTimings(encoderArray, encoderSequenceLength, frames, paddedAudio, decoderState,
                           contextFrameAdjustment, isLastChunk, globalFrameOffset, language,
                           emitTokensAfterGlobalFrame, initialTimeIndexOverride, stop);
  return {std::move(hypothesis), encoderSequenceLength};
}

TdtHypothesis AsrManager::tdtDecodeWithTimings(const platform::ml::MultiArray& encoderOutput,
                                               int encoderSequenceLength, int actualAudioFrames,
                                               const std::vector<float>& /*originalAudioSamples*/,
                                               TdtDecoderState& decoderState, int contextFrameAdjustment,
                                               bool isLastChunk, int globalFrameOffset,
                                               std::optional<Language> language,
                                               std::optional<int> emitTokensAfterGlobalFrame,
                                               std::optional<int> initialTimeIndexOverride, std::stop_token stop) {
  const std::optional<AsrModels> models = asrModels();
  const ModelPtr decoder = decoderModel();
  const ModelPtr joint = jointModel();
  if (!models || !decoder || !joint) throw ASRError::notInitialized();
  const AsrModelVersion version = models->version;

  ASRConfig adjusted = config_;
  // A copy of config_ takes the blank id and hidden size of the loaded version, so config_ itself
  // is left unchanged.
  if (adjusted.tdtConfig.blankId != blankId(version)) adjusted.tdtConfig.blankId = blankId(version);
  if (adjusted.encoderHiddenSize != encoderHiddenSize(version)) adjusted.encoderHiddenSize = encoderHiddenSize(version);

  switch (version) {
    case AsrModelVersion::v3: {
      // The vocabulary snapshot is held in a local, so it stays alive for the whole decode. It is
      // passed along with the language hint.
      const auto vocabulary = vocabularySnapshot();
      TdtDecoderV3 decoderV3(adjusted);
      return decoderV3.decodeWithTimings(encoderOutput, encoderSequenceLength, actualAudioFrames, *decoder, *joint,
                                         decoderState, contextFrameAdjustment, isLastChunk, globalFrameOffset,
                                         language, vocabulary.get(), emitTokensAfterGlobalFrame,
                                         initialTimeIndexOverride, stop);
    }
    // tdtJa reuses the v3 decoder but passes no language, no vocabulary, no emit threshold and no
    // initial time index.
    case AsrModelVersion::tdtJa: {
      if (language) {
        logger_.debug(
            "Ignoring `language` hint for tdtJa: TokenLanguageFilter currently supports Latin/Cyrillic only; "
            "Japanese output is always kept.");
      }
      TdtDecoderV3 decoderV3(adjusted);
      return decoderV3.decodeWithTimings(encoderOutput, encoderSequenceLength, actualAudioFrames, *decoder, *joint,
                                         decoderState, contextFrameAdjustment, isLastChunk, globalFrameOffset,
                                         std::nullopt, nullptr, std::nullopt, std::nullopt, stop);
    }
    // The v2-style decoder receives no language, emit threshold or initial time index override, so
    // those arguments have no effect for these versions.
    case AsrModelVersion::v2:
    case AsrModelVersion::tdtCtc110m: {
      if (language) {
        logger_.debug("Ignoring `language` hint: script filtering requires the v3 joint decoder; loaded model is " +
                      name(version) + ".");
      }
      TdtDecoderV2 decoderV2(adjusted);
      return decoderV2.decodeWithTimings(encoderOutput, encoderSequenceLength, actualAudioFrames, *decoder, *joint,
                                         decoderState, contextFrameAdjustment, isLastChunk, globalFrameOffset, stop);
    }
  }
  // This is reached only for a version value outside the listed enumerators.
  throw ASRError::notInitialized();
}

platform::ml::DictionaryFeatureProvider AsrManager::preparePreprocessorInput(const std::vector<float>& samples,
                                                                             std::optional<int> actualLength) {
  const int64_t n = static_cast<int64_t>(samples.size());
  // The signal has shape [1, n] and is taken from the shared cache. The catch below returns it if
  // a later step throws, because the caller's guard does not exist yet.
  platform::ml::MultiArray signal =
      sharedMLArrayCache().getArray({1, n}, platform::ml::ArrayDataType::float32);
  try {
    signal.assign(samples.data(), samples.size());
    platform::ml::MultiArray length =
        createScalarArray(actualLength ? *actualLength : n, {1}, platform::ml::ArrayDataType::int32);
    return createFeatureProvider({{"audio_signal", signal}, {"audio_length", length}});
  } catch (...) {
    sharedMLArrayCache().returnArray(signal);
    throw;
  }
}

platform::ml::DictionaryFeatureProvider AsrManager::createFeatureProvider(
    const std::vector<std::pair<std::string, platform::ml::MultiArray>>& features) const {
  platform::ml::DictionaryFeatureProvider provider;
  for (const auto& [name, array] : features) provider.set(name, platform::ml::FeatureValue(array));
  return provider;
}

platform::ml::MultiArray AsrManager::createScalarArray(int64_t value, const platform::ml::Shape& shape,
                                                       platform::ml::ArrayDataType dataType) const {
  platform::ml::MultiArray array(shape, dataType);
  // Only element 0 is written, with the value passed as a double.
  array.setValue(0, double(value));
  return array;
}

platform::ml::MultiArray AsrManager::extractFeatureValue(const platform::ml::FeatureProvider& provider,
                                                         const std::string& key,
                                                         const std::string& errorMessage) const {
  // A missing key and a value that is not a multi-array both throw processingFailed with
  // errorMessage.
  if (auto value = provider.featureValue(key)) {
    if (auto array = value->multiArrayValue()) return *array;
  }
  throw ASRError::processingFailed(errorMessage);
}

std::map<std::string, platform::ml::MultiArray> AsrManager::extractFeatureValues(
    const platform::ml::FeatureProvider& provider,
    const std::vector<std::pair<std::string, std::string>>& keys) const {
  std::map<std::string, platform::ml::MultiArray> arrays;
  // The result is keyed by feature name. The first missing key throws "Missing " followed by its
  // suffix, and no partial map is returned.
  for (const auto& [key, suffix] : keys) arrays[key] = extractFeatureValue(provider, key, "Missing " + suffix);
  return arrays;
}

std::pair<std::vector<float>, int> AsrManager::frameAlignedAudio(std::vector<float> samples, bool allowAlignment) {
  const size_t n = samples.size();
  const size_t largestAlignedWindow = (kWindow / kEncoderFrame) * kEncoderFrame;  // 239,360
  // Audio that is already aligned, or a call with alignment turned off, comes back unchanged with
  // its own length.
  if (allowAlignment && n % kEncoderFrame != 0) {
    // For example, 1000 samples become 1280. For 239500 samples, the aligned 240640 exceeds
    // 239360, so the audio stays at 239500.
    const size_t aligned = ((n + kEncoderFrame - 1) / kEncoderFrame) * kEncoderFrame;
    if (aligned <= largestAlignedWindow) {
      samples.resize(aligned, 0.0f);
      return {std::move(samples), static_cast<int>(aligned)};
    }
  }
  return {std::move(samples), static_cast<int>(n)};
}

}  // namespace sonavek
