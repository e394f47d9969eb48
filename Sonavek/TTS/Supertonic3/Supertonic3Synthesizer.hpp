#pragma once

// One chunk of text to 44.1 kHz samples: the text indexed, the utterance's
// duration predicted, the text embedded, a Gaussian latent of the matching
// length refined step by step by the vector estimator, decoded by the
// vocoder and trimmed to the predicted duration. Keeps no state between
// calls; the models and configuration come from the store on every call.

#include "Platform/ML/MultiArray.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"
#include "Sonavek/TTS/Supertonic3/Supertonic3ModelStore.hpp"
#include "Sonavek/TTS/Supertonic3/Supertonic3Types.hpp"
#include "Sonavek/TTS/Supertonic3/Supertonic3UnicodeProcessor.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::ml {
class DictionaryFeatureProvider;
}

namespace sonavek {

namespace Supertonic3LatentSampler {
/// A uniform draw in [0, 1).
using RandomSource = std::function<float()>;
/// Draws from the process's random generator (seeded from the system's).
float systemRandom();

struct Dims {
  int64_t bsz = 0;
  int64_t channels = 0;
  int64_t length = 0;
};
struct Latent {
  std::vector<float> noisyLatent;  ///< batch, channel, time (time fastest)
  std::vector<float> latentMask;   ///< batch × length
  Dims dims;
};
/// Box-Muller noise of B × C × L values, L from the longest duration; each
/// batch's time steps past its own length are 0.
Latent sampleNoisyLatent(const std::vector<float>& durations, int64_t sampleRate, int64_t baseChunkSize,
                         int64_t chunkCompress, int64_t latentDim, const RandomSource& rng = systemRandom);
/// lengths.size() × maxLen values, each row's first min(length, maxLen) set to 1.
std::vector<float> mask(const std::vector<int64_t>& lengths, int64_t maxLen);
}  // namespace Supertonic3LatentSampler

namespace Supertonic3MultiArray {
/// Throws Supertonic3Error invalidTensorShape (stage "makeFloat32" /
/// "makeInt32") when the value count is not the shape's.
platform::ml::MultiArray makeFloat32(const std::vector<float>& values, const std::vector<int64_t>& shape);
platform::ml::MultiArray makeInt32(const std::vector<int32_t>& values, const std::vector<int64_t>& shape);
std::vector<float> extractFloats(const platform::ml::MultiArray& array);
}  // namespace Supertonic3MultiArray

class Supertonic3Synthesizer {
 public:
  struct Result {
    std::vector<float> samples;
    float duration = 0;  ///< the speed-adjusted predicted duration, seconds
  };

  Supertonic3Synthesizer(std::shared_ptr<Supertonic3ModelStore> store, Supertonic3UnicodeProcessor processor);

  /// Throws Supertonic3Error; a negative `totalSteps` is refused before any
  /// model runs.
  Result infer(const std::string& text, const std::string& language, const Supertonic3VoiceStyle& style,
               int64_t totalSteps, float speed) const;

  const std::shared_ptr<Supertonic3ModelStore>& store() const { return store_; }
  const Supertonic3UnicodeProcessor& processor() const { return processor_; }
  /// Seconds this thread has spent in model predictions of any synthesizer
  /// (a running total, for timing the work around them).
  static double predictionSecondsOnThisThread();
  /// Replaces the noise source (tests); an empty one restores the system's.
  void setRandomSource(Supertonic3LatentSampler::RandomSource rng) { rng_ = std::move(rng); }

 private:
  AppLogger logger_;
  std::shared_ptr<Supertonic3ModelStore> store_;
  Supertonic3UnicodeProcessor processor_;
  Supertonic3LatentSampler::RandomSource rng_;
};

}  // namespace sonavek
