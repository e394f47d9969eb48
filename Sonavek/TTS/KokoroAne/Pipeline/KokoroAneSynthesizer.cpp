/*
 * Runs one token sequence through the seven Kokoro stage models in chain order, feeding named
 * outputs of earlier stages into later stages. `predict` wraps each model call, records its time
 * in the shared timings record, and turns failures into `KokoroAneError`, while cancellation
 * passes through unchanged. Outputs are copied into fresh dense float16 or float32 arrays before
 * reuse (`rebuild16`, `rebuild32`), so each input has the element type chosen here whatever layout
 * the previous model returned. `frameCounts` turns postAlbert's predicted durations into integer
 * frame counts for alignment.
 */
#include "Sonavek/TTS/KokoroAne/Pipeline/KokoroAneSynthesizer.hpp"

#include "Platform/Core/Error.hpp"
#include "Platform/ML/Model.hpp"
#include "Sonavek/TTS/KokoroAne/Assets/KokoroAneModelStore.hpp"
#include "Sonavek/TTS/KokoroAne/KokoroAneConstants.hpp"
#include "Sonavek/TTS/KokoroAne/KokoroAneError.hpp"
#include "Sonavek/TTS/KokoroAne/Pipeline/KokoroAneArrays.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <string>

namespace sonavek {

namespace {

using platform::ml::DictionaryFeatureProvider;
using platform::ml::MultiArray;
namespace Arrays = KokoroAneArrays;

std::string stageName(KokoroAneStage stage) { return std::string(rawValue(stage)); }

// Only the prediction call is timed, in milliseconds on steady_clock, and the time is written only
// if the call returns. A `CancellationError` is rethrown as is, so callers can tell a stop from a
// failure. Any other std::exception becomes `predictionFailed` with the stage's raw name.
DictionaryFeatureProvider predict(KokoroAneStage stage, const platform::ml::Model& model,
                                  const std::map<std::string, MultiArray>& inputs, KokoroAneStageTimings& timings) {
  const auto provider = DictionaryFeatureProvider::fromArrays(inputs);
  try {
    const auto start = std::chrono::steady_clock::now();
    auto output = model.prediction(provider, platform::ml::PredictionOptions{});
    timings[stage] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return output;
  } catch (const platform::CancellationError&) {
    throw;
  } catch (const std::exception& e) {
    throw KokoroAneError::predictionFailed(stageName(stage), e);
  }
}

// A missing output key throws `unexpectedOutputShape`, naming the stage and key with "nil" as what
// was found.
MultiArray outputArray(const DictionaryFeatureProvider& provider, const std::string& key, KokoroAneStage stage) {
  auto array = provider.multiArray(key);
  if (!array) throw KokoroAneError::unexpectedOutputShape(stageName(stage), "MLMultiArray for '" + key + "'", "nil");
  return *array;
}

// Copies into a new dense float16 array of the same shape, whatever type or strides the model
// output had.
MultiArray rebuild16(const DictionaryFeatureProvider& provider, const std::string& key, KokoroAneStage stage) {
  const MultiArray source = outputArray(provider, key, stage);
  return Arrays::float16Array(source.shape(), source);
}

MultiArray rebuild32(const DictionaryFeatureProvider& provider, const std::string& key, KokoroAneStage stage) {
  const MultiArray source = outputArray(provider, key, stage);
  return Arrays::float32Array(source.shape(), source);
}

}  // namespace

// Example: durations {2.5, 0.2, -3.7} round to 3, 0 and -4. These are raised to at least 1, giving
// {3, 1, 1} and a total of 5.
std::vector<int32_t> KokoroAneSynthesizer::frameCounts(const std::vector<float>& durations, int64_t& totalFrames) {
  std::vector<int32_t> counts;
  counts.reserve(durations.size());
  int64_t total = 0;
  for (size_t i = 0; i < durations.size(); ++i) {
    const double rounded = std::round(static_cast<double>(durations[i]));  // halves away from zero
    // Checks range before the cast because converting a non-finite or out-of-range double to int32
    // is undefined behaviour. The error names the token's position.
    if (!std::isfinite(rounded) || rounded < std::numeric_limits<int32_t>::min() ||
        rounded > std::numeric_limits<int32_t>::max()) {
      throw KokoroAneError::predictionFailed(
          stageName(KokoroAneStage::postAlbert),
          platform::Error("invalidDuration", "predicted duration " + platform::diag::value(durations[i]) +
                                                 " of token " + std::to_string(i) +
                                                 " is not a frame count"));
    }
    // A zero or negative rounded value becomes 1, so every token gets at least one acoustic frame.
    const int32_t frames = std::max<int32_t>(1, static_cast<int32_t>(rounded));
    counts.push_back(frames);
    total += frames;
  }
  // The sum is kept in 64 bits so it cannot wrap before the cap check. `totalFrames` is written
  // only when the counts are returned.
  if (total > KokoroAneConstants::maxAcousticFrames)
    throw KokoroAneError::acousticFramesExceedCap(total, KokoroAneConstants::maxAcousticFrames);
  totalFrames = total;
  return counts;
}

KokoroAneSynthesisResult KokoroAneSynthesizer::synthesize(const std::vector<int32_t>& inputIds,
                                                          const std::vector<float>& styleS,
                                                          const std::vector<float>& styleTimbre, float speed,
                                                          const KokoroAneModelStore& store, std::stop_token stop) {
  // Both style halves are checked before any array is built or any model runs.
  if (styleS.size() != 128)
    throw KokoroAneError::invalidVoicePack("style_s must be length 128, got " + std::to_string(styleS.size()));
  if (styleTimbre.size() != 128)
    throw KokoroAneError::invalidVoicePack("style_timbre must be length 128, got " +
                                           std::to_string(styleTimbre.size()));
  // Checks cancellation once before the first stage.
  platform::throwIfCancelled(stop);

  const int64_t t = static_cast<int64_t>(inputIds.size());
  // Ids and an all-ones attention mask share shape {1, t}. An empty `inputIds` gives t = 0 and
  // nothing is copied.
  const MultiArray ids = Arrays::int32Array({1, t}, inputIds);
  const MultiArray mask = Arrays::int32Array({1, t}, std::vector<int32_t>(inputIds.size(), 1));
  const MultiArray styleS16 = Arrays::float16Array({1, 128}, styleS);
  // The timbre is built twice: float32 for the noise stage and float16 for the vocoder.
  const MultiArray timbre32 = Arrays::float32Array({1, 128}, styleTimbre);
  const MultiArray timbre16 = Arrays::float16Array({1, 128}, styleTimbre);
  const MultiArray speed16 = Arrays::float16Array({1}, std::vector<float>{speed});

  KokoroAneStageTimings timings;
  using S = KokoroAneStage;

  auto out = predict(S::albert, *store.model(S::albert), {{"input_ids", ids}, {"attention_mask", mask}}, timings);
  const MultiArray bertDur = rebuild16(out, "bert_dur", S::albert);
  platform::throwIfCancelled(stop);

  out = predict(S::postAlbert, *store.model(S::postAlbert),
                {{"bert_dur", bertDur},
                 {"input_ids", ids},
                 {"style_s", styleS16},
                 {"speed", speed16},
                 {"attention_mask", mask}},
                timings);
  int64_t acousticFrames = 0;
  // Durations are read as floats whatever the output's type. `predDur` holds one count per
  // duration value, in shape {1, count}.
  const auto counts =
      frameCounts(Arrays::readFloats(outputArray(out, "duration", S::postAlbert)), acousticFrames);
  const MultiArray predDur = Arrays::int32Array({1, static_cast<int64_t>(counts.size())}, counts);
  const MultiArray d = rebuild16(out, "d", S::postAlbert);
  const MultiArray tEn = rebuild16(out, "t_en", S::postAlbert);
  platform::throwIfCancelled(stop);

  out = predict(S::alignment, *store.model(S::alignment), {{"pred_dur", predDur}, {"d", d}, {"t_en", tEn}}, timings);
  const MultiArray en = rebuild16(out, "en", S::alignment);
  const MultiArray asr = rebuild16(out, "asr", S::alignment);
  platform::throwIfCancelled(stop);

  out = predict(S::prosody, *store.model(S::prosody), {{"en", en}, {"style_s", styleS16}}, timings);
  // F0 and N are kept as returned because each is converted twice: F0 to float32 for noise, then
  // F0 and N to float16 for the vocoder.
  const MultiArray f0 = outputArray(out, "F0", S::prosody);
  const MultiArray n = outputArray(out, "N", S::prosody);
  platform::throwIfCancelled(stop);
  const MultiArray f0Curve32 = Arrays::float32Array(f0.shape(), f0);

  out = predict(S::noise, *store.model(S::noise), {{"F0_curve", f0Curve32}, {"style_timbre", timbre32}}, timings);
  platform::throwIfCancelled(stop);
  // The float16 copies are made only after the noise stage has run and the cancellation check has
  // passed.
  const MultiArray f0Curve16 = Arrays::float16Array(f0.shape(), f0);
  const MultiArray n16 = Arrays::float16Array(n.shape(), n);
  const MultiArray source0 = rebuild16(out, "x_source_0", S::noise);
  const MultiArray source1 = rebuild16(out, "x_source_1", S::noise);

  out = predict(S::vocoder, *store.model(S::vocoder),
                {{"asr", asr},
                 {"F0_curve", f0Curve16},
                 {"N_pred", n16},
                 {"x_source_0", source0},
                 {"x_source_1", source1},
                 {"style_timbre", timbre16}},
                timings);
  platform::throwIfCancelled(stop);
  // The vocoder output `x_pre` is rebuilt as float32 for the tail.
  const MultiArray xPre = rebuild32(out, "x_pre", S::vocoder);

  // No cancellation check follows the tail, so its audio is returned even if a stop was requested
  // while it ran.
  out = predict(S::tail, *store.model(S::tail), {{"x_pre", xPre}}, timings);
  KokoroAneSynthesisResult result;
  result.samples = Arrays::readFloats(outputArray(out, "audio", S::tail));
  // The rate comes from `KokoroAneConstants`, not from the struct's default.
  result.sampleRate = KokoroAneConstants::sampleRate;
  result.encoderTokens = static_cast<int>(t);
  // `frameCounts` has already capped the total, so the narrowing to int keeps its value.
  result.acousticFrames = static_cast<int>(acousticFrames);
  result.timings = timings;
  return result;
}

}  // namespace sonavek
