#pragma once

#include "Platform/ML/Model.hpp"

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace sonavek {

class StyleTTS2ModelStore;

/// One sequence of StyleTTS2 symbol ids to 24 kHz mono audio in the style of
/// a reference mel spectrogram: the eight stages of the store run one after
/// the other with the tensor glue between them, and the last 50 samples are
/// trimmed. Keeps nothing between calls; calls may run on several threads at
/// once (they share only the store and its models).
class StyleTTS2Synthesizer {
 public:
  explicit StyleTTS2Synthesizer(std::shared_ptr<StyleTTS2ModelStore> store);

  /// Where a call's time went, for benchmarks: the eight predictions, and
  /// the whole call (the rest is the glue: arrays in and out, alignment,
  /// products, shifts, the blend and the noise).
  struct Timing {
    double predictionSeconds = 0;
    double totalSeconds = 0;
  };

  /// `referenceMel` is band-major, 80 x `referenceMelFrames`. Throws
  /// `noBucketAvailable` above 256 ids and `invalidTensorShape` for no ids,
  /// both before any stage runs; stage failures as `inferenceFailed`, and
  /// stage outputs of sizes the pipeline cannot use as `invalidTensorShape`
  /// naming the stage.
  std::vector<float> synthesize(const std::vector<int32_t>& tokenIds, const std::vector<float>& referenceMel,
                                int referenceMelFrames, float alpha, float beta, uint64_t noiseSeed,
                                std::stop_token stop = {}, Timing* timing = nullptr) const;

  /// The model's output names in ascending order.
  static std::vector<std::string> orderedOutputs(const platform::ml::Model& model);

 private:
  std::shared_ptr<StyleTTS2ModelStore> store_;
};

}  // namespace sonavek
