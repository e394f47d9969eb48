#pragma once

#include "Sonavek/ASR/Paraformer/ParaformerModels.hpp"
#include "Sonavek/ASR/Paraformer/UtteranceTranscript.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace platform::ml {
class MultiArray;
}

namespace sonavek {

/// Recognises a whole Mandarin utterance in one pass: preprocessor features,
/// encoder rows, one firing weight per row, integrate-and-fire into one
/// acoustic embedding per token, and the decoder's logits read greedily.
/// One call uses at most 512 feature frames and 128 tokens; longer input is
/// truncated with a warning, not chunked.
///
/// The manager keeps only its models and no state between calls, so any
/// number of threads may transcribe with one manager at once.
class ParaformerManager {
 public:
  explicit ParaformerManager(ParaformerModels models);
  virtual ~ParaformerManager() = default;

  /// Downloads the set when incomplete (without force), loads it and returns
  /// a manager over it. Errors of either step pass through.
  static ParaformerManager load(ParaformerPrecision precision = ParaformerPrecision::fp16,
                                const ParaformerModels::ProgressHandler& progressHandler = {});

  /// The file converted to 16 kHz mono by `AudioConverter`, then recognised.
  virtual std::string transcribe(const std::filesystem::path& audioURL) const;
  /// Samples in [-1, 1] at 16 kHz; the recognised text, possibly empty.
  /// Throws `ASRError.processingFailed` when a model lacks its output or
  /// gives it in a shape that does not hold the frames or tokens asked for.
  virtual std::string transcribe(const std::vector<float>& audio) const;
  /// As `transcribe`, with the number of feature frames the audio made and
  /// the number used, so a caller can tell what the frame limit cut off.
  UtteranceTranscript transcript(const std::vector<float>& audio) const;

  const ParaformerModels& models() const { return models_; }

 private:
  platform::ml::MultiArray runPreprocessor(const std::vector<float>& audio) const;
  platform::ml::MultiArray runEncoder(const platform::ml::MultiArray& features, int validLen, int bucket) const;
  std::vector<float> runCifAlphas(const platform::ml::MultiArray& encOut, int validLen) const;
  static std::vector<std::vector<float>> rows(const platform::ml::MultiArray& array, int count, int dim);
  platform::ml::MultiArray runDecoder(const std::vector<std::vector<float>>& encRows, int validLen,
                                      const std::vector<std::vector<float>>& embeds, int tokenCount) const;
  std::string decode(const platform::ml::MultiArray& logits, int tokenCount) const;

  ParaformerModels models_;
};

}  // namespace sonavek
