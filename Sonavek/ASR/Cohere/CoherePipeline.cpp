// Loading the Cohere model set, the encoder pass and the cache-external
// decoding loop, one window or many.
#include "Sonavek/ASR/Cohere/CoherePipeline.hpp"

#include "Platform/DSP/Vector.hpp"
#include "Platform/ML/FeatureProvider.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"

#include <algorithm>
#include <chrono>

namespace sonavek {

namespace fs = std::filesystem;
using platform::ml::ArrayDataType;
using platform::ml::FeatureValue;
using platform::ml::MultiArray;

namespace {

const AppLogger& coherePipelineLogger() {
  static const AppLogger logger("CoherePipeline");
  return logger;
}

// Elapsed steady-clock time in seconds as a double.
double cohereSecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A [1, 1] int32 array whose single element is written directly.
MultiArray cohereInt32Scalar(int value) {
  MultiArray a({1, 1}, ArrayDataType::int32);
  a.data<int32_t>()[0] = value;
  return a;
}

}  // namespace

CoherePipeline::CoherePipeline(std::shared_ptr<const CohereMelSpectrogram> mel) : melExtractor_(std::move(mel)) {
  // Rejecting a null front end here lets `runWindow` dereference it without a check.
  if (!melExtractor_) throw std::invalid_argument("CoherePipeline needs a mel front end");
}

CoherePipeline::LoadedModels CoherePipeline::loadModels(const fs::path& encoderDir, const fs::path& decoderDir,
                                                        const fs::path& vocabDir, DecoderVariant decoderVariant,
                                                        platform::ml::ComputeUnits computeUnits) {
  platform::ml::ModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  const fs::path encoderPath = encoderDir / "cohere_encoder.mlmodelc";
  const fs::path decoderPath = decoderDir / compiledFileName(decoderVariant);
  std::error_code ec;
  // The error-code overload means a filesystem error counts as "not found" instead of throwing.
  // Only the decoder path is checked before loading; the encoder path is left to `Model::load`.
  if (!fs::exists(decoderPath, ec)) {
    throw CohereAsrError::modelNotFound("Decoder not found at " + decoderPath.string() +
                                        " (variant: " + name(decoderVariant) + ").");
  }
  coherePipelineLogger().info("Loading encoder from " + encoderPath.string());
  LoadedModels models;
  models.encoder = platform::ml::Model::load(encoderPath, configuration);
  coherePipelineLogger().info("Loading decoder from " + decoderPath.string());
  models.decoder = platform::ml::Model::load(decoderPath, configuration);
  // A decoder without a `k_cache_0` input keeps its caches inside the model and cannot be driven
  // by `decodeCacheExternal`.
  if (!models.decoder->modelDescription().input("k_cache_0")) {
    throw CohereAsrError::decodingFailed("Decoder at " + decoderPath.string() +
                                         " is not cache-external (missing k_cache_0).");
  }
  models.vocabulary = loadVocabulary(vocabDir);
  models.decoderVariant = decoderVariant;
  return models;
}

CoherePipeline::TranscriptionResult CoherePipeline::transcribe(std::span<const float> audio,
                                                               const LoadedModels& models,
                                                               CohereAsrConfig::Language language, int maxNewTokens,
                                                               float repetitionPenalty, int noRepeatNgram) const {
  const auto t0 = std::chrono::steady_clock::now();
  WindowResult window = runWindow(audio, models, language, maxNewTokens, repetitionPenalty, noRepeatNgram);
  TranscriptionResult result;
  // The text is built before `window.ids` is moved out; swapping these two lines would convert an
  // empty list.
  result.text = convertTokensToText(window.ids, models.vocabulary);
  result.tokenIds = std::move(window.ids);
  result.encoderSeconds = window.encoderSeconds;
  result.decoderSeconds = window.decoderSeconds;
  // The total also counts mel extraction and text conversion, which neither of the per-stage
  // timings includes.
  result.totalSeconds = cohereSecondsSince(t0);
  return result;
}

CoherePipeline::TranscriptionResult CoherePipeline::transcribeLong(std::span<const float> audio,
                                                                   const LoadedModels& models,
                                                                   CohereAsrConfig::Language language,
                                                                   int maxNewTokens, float repetitionPenalty,
                                                                   int noRepeatNgram) const {
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<int> merged;
  double encoderTotal = 0, decoderTotal = 0;
  // Each window is decoded on its own, with the full token budget and fresh caches.
  for (const auto& [start, length] : longAudioWindows(static_cast<int64_t>(audio.size()))) {
    WindowResult window = runWindow(audio.subspan(static_cast<size_t>(start), static_cast<size_t>(length)), models,
                                    language, maxNewTokens, repetitionPenalty, noRepeatNgram);
    encoderTotal += window.encoderSeconds;
    decoderTotal += window.decoderSeconds;
    // The first merge has an empty prefix, so it takes the window's ids whole. Later windows are
    // joined by comparing up to 32 ids on each side and requiring a run of at least 4.
    merged = mergeTokenStreams(merged, window.ids, 32, 4);
  }
  TranscriptionResult result;
  // Text is built once from the merged ids, so byte pieces split across windows still join.
  result.text = convertTokensToText(merged, models.vocabulary);
  result.tokenIds = std::move(merged);
  result.encoderSeconds = encoderTotal;
  result.decoderSeconds = decoderTotal;
  result.totalSeconds = cohereSecondsSince(t0);
  return result;
}

CoherePipeline::WindowResult CoherePipeline::runWindow(std::span<const float> audio, const LoadedModels& models,
                                                       CohereAsrConfig::Language language, int maxNewTokens,
                                                       float repetitionPenalty, int noRepeatNgram) const {
  // A negative budget would make the step limit unreachable and run the
  // decoder past its cache positions.
  if (maxNewTokens < 0) throw CohereAsrError::invalidInput("maxNewTokens must not be negative");
  if (!models.encoder || !models.decoder) throw CohereAsrError::modelNotFound("Models not loaded");
  auto features = melExtractor_->compute(audio);
  auto [mel, featureLength] = CohereMelSpectrogram::padOrTruncate(std::move(features.mel), features.validFrames,
                                                                   fixedMelFrames);
  // With the default hop of 160, audio under 160 samples gives 0 valid frames and ends here.
  if (featureLength < 1) throw CohereAsrError::invalidInput("Audio too short to extract mel features");

  WindowResult result{};
  auto start = std::chrono::steady_clock::now();
  const EncoderOutput encoded = runEncoder(mel, featureLength, *models.encoder);
  result.encoderSeconds = cohereSecondsSince(start);
  start = std::chrono::steady_clock::now();
  // The cross mask uses the encoder's valid frame count, not the mel count, so padded encoder
  // frames are never attended to.
  result.ids = decodeCacheExternal(encoded.hidden, encoded.validFrames, language, maxNewTokens, repetitionPenalty,
                                   noRepeatNgram, *models.decoder, usesStaticSelfMask(models.decoderVariant));
  result.decoderSeconds = cohereSecondsSince(start);
  return result;
}

CoherePipeline::EncoderOutput CoherePipeline::runEncoder(const std::vector<std::vector<float>>& paddedMel,
                                                         int featureLength, const platform::ml::Model& encoder) const {
  // Only the first `numMelBins` rows are copied; extra rows are ignored.
  const int rows = CohereAsrConfig::numMelBins;
  // A front end built with fewer bins cannot fill the encoder's input.
  if (static_cast<int>(paddedMel.size()) < rows) {
    throw CohereAsrError::invalidInput("Mel features have fewer than 128 rows");
  }
  MultiArray features({1, rows, fixedMelFrames}, ArrayDataType::float32);
  float* data = features.data<float>();
  for (int i = 0; i < rows; ++i) {
    const auto& row = paddedMel[static_cast<size_t>(i)];
    const size_t n = std::min(row.size(), static_cast<size_t>(fixedMelFrames));
    // Row i goes to offset i × 3500 of the fresh array. Short rows are zero-filled up to 3500 and
    // long rows are cut.
    std::copy(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(n), data + static_cast<size_t>(i) * fixedMelFrames);
    std::fill(data + static_cast<size_t>(i) * fixedMelFrames + n, data + static_cast<size_t>(i + 1) * fixedMelFrames,
              0.0f);
  }
  MultiArray length({1}, ArrayDataType::int32);
  length.data<int32_t>()[0] = featureLength;
  const platform::ml::DictionaryFeatureProvider inputs(
      {{"input_features", FeatureValue(features)}, {"feature_length", FeatureValue(length)}});
  const auto outputs = encoder.prediction(inputs);
  const auto hidden = outputs.multiArray("hidden_states");
  if (!hidden || hidden->shape().size() < 2) throw CohereAsrError::encodingFailed("Encoder output missing 'hidden_states'");
  // Dimension 1 of the output is taken as the encoder sequence length. Valid frames are scaled
  // from it, for example a featureLength of 1000 gives 126.
  const int sequence = static_cast<int>(hidden->shape()[1]);
  return {*hidden, encoderValidFrames(featureLength, sequence, fixedMelFrames, encoderFrames)};
}

std::vector<int> CoherePipeline::decodeCacheExternal(const MultiArray& encoderHidden, int encoderValid,
                                                     CohereAsrConfig::Language language, int maxNewTokens,
                                                     float repetitionPenalty, int noRepeatNgram,
                                                     const platform::ml::Model& decoder, bool useStaticSelfMask) const {
  // The cache type comes from the model's `k_cache_0` input and defaults to float16. The masks are
  // built in the same type.
  ArrayDataType cacheType = ArrayDataType::float16;
  if (const auto* description = decoder.modelDescription().input("k_cache_0")) {
    if (description->type == platform::ml::FeatureType::multiArray) cacheType = description->dataType;
  }
  const int layers = CohereAsrConfig::numDecoderLayers;
  const std::vector<int64_t> cacheShape = {1, CohereAsrConfig::numDecoderHeads, CohereAsrConfig::maxSeqLen,
                                           CohereAsrConfig::headDim};
  std::vector<MultiArray> keys, values;
  for (int i = 0; i < layers; ++i) {
    // Each layer gets its own zeroed [1, heads, maxSeqLen, headDim] key and value caches.
    keys.emplace_back(cacheShape, cacheType);
    zeroFill(keys.back());
    values.emplace_back(cacheShape, cacheType);
    zeroFill(values.back());
  }
  const int sequence = static_cast<int>(encoderHidden.shape()[1]);
  // Built once and reused at every step, since the encoder output does not change while decoding.
  const MultiArray crossMask = buildCrossAttentionMask(sequence, encoderValid, cacheType);
  const std::vector<int> prompt = CohereAsrConfig::promptSequence(language);
  const int promptLength = static_cast<int>(prompt.size());
  // The sum is taken in 64 bits so a large budget cannot overflow. The cap at maxSeqLen keeps each
  // step's position inside the caches.
  const int maxSteps = static_cast<int>(
      std::min<int64_t>(static_cast<int64_t>(promptLength) + maxNewTokens, CohereAsrConfig::maxSeqLen));

  std::vector<int> history, output;
  // Prompt tokens are fed one per step. Their scores are ignored until the last prompt step, whose
  // argmax is the first generated token.
  int current = prompt[0];
  for (int step = 0;; ++step) {
    platform::ml::DictionaryFeatureProvider inputs;
    inputs.set("input_id", FeatureValue(cohereInt32Scalar(current)));
    inputs.set("position_id", FeatureValue(cohereInt32Scalar(step)));
    inputs.set("attention_mask", FeatureValue(buildSelfAttentionMask(step, useStaticSelfMask, cacheType)));
    inputs.set("encoder_hidden_states", FeatureValue(encoderHidden));
    inputs.set("cross_attention_mask", FeatureValue(crossMask));
    for (int i = 0; i < layers; ++i) {
      inputs.set("k_cache_" + std::to_string(i), FeatureValue(keys[static_cast<size_t>(i)]));
      inputs.set("v_cache_" + std::to_string(i), FeatureValue(values[static_cast<size_t>(i)]));
    }
    const auto outputs = decoder.prediction(inputs);
    const auto logits = outputs.multiArray("logits");
    if (!logits) throw CohereAsrError::decodingFailed("Decoder output missing 'logits'");
    std::vector<float> scores = copyLogitsFloat32(*logits);
    // `history` holds the prompt and the tokens fed at earlier steps; `current` is added only
    // after scoring.
    applyRepetitionPenalty(scores, history, repetitionPenalty);
    applyNoRepeatNgram(scores, history, noRepeatNgram);
    // The lowest index wins a tie.
    int best = 0;
    for (size_t k = 1; k < scores.size(); ++k) {
      if (scores[k] > scores[static_cast<size_t>(best)]) best = static_cast<int>(k);
    }
    history.push_back(current);
    // Example: with a prompt of length 4 and maxNewTokens 2, maxSteps is 6, so steps 3, 4 and 5
    // each emit, giving up to 3 tokens. With a budget of 0, step 3 still emits one token.
    if (step >= promptLength - 1) {
      // The end token is never added to the output, and the caches are not updated after it.
      if (best == CohereAsrConfig::SpecialTokens::eosToken) return output;
      output.push_back(best);
    }
    for (int i = 0; i < layers; ++i) {
      const auto k = outputs.multiArray("k_cache_" + std::to_string(i) + "_out");
      const auto v = outputs.multiArray("v_cache_" + std::to_string(i) + "_out");
      if (!k || !v) throw CohereAsrError::decodingFailed("Missing updated cache for layer " + std::to_string(i));
      // The model returns updated caches; the next step must receive them, or it would attend to
      // stale positions.
      keys[static_cast<size_t>(i)] = *k;
      values[static_cast<size_t>(i)] = *v;
    }
    // After the prompt, decoding is greedy: the argmax becomes the next input.
    const int next = step < promptLength - 1 ? prompt[static_cast<size_t>(step) + 1] : best;
    // Stops after `maxSteps` model calls even without an end token.
    if (step + 1 == maxSteps) return output;
    current = next;
  }
}

}  // namespace sonavek
