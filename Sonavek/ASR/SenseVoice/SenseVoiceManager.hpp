#pragma once

#include "Sonavek/ASR/CTC/CtcDecoding.hpp"
#include "Sonavek/ASR/Paraformer/UtteranceTranscript.hpp"
#include "Sonavek/ASR/SenseVoice/SenseVoiceModels.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace platform::ml {
class MultiArray;
}

namespace sonavek {

/// Recognises a whole utterance with the SenseVoice CTC model set: the
/// preprocessor's feature frames go to the encoder with a language and a
/// text-normalisation prompt, the encoder's CTC logits are read greedily and
/// the model's tags ("<|…|>") are removed from the text. One call uses at
/// most 1800 feature frames; longer input is truncated with a warning.
///
/// The manager keeps only its models and prompts, so any number of threads
/// may transcribe with one manager at once.
class SenseVoiceManager {
 public:
  SenseVoiceManager(SenseVoiceModels models, int32_t language = SenseVoiceConfig::defaultLanguage,
                    int32_t textNorm = SenseVoiceConfig::defaultTextNorm);
  virtual ~SenseVoiceManager() = default;

  /// Downloads the set of the precision when incomplete (without force),
  /// loads it and returns a manager with the default prompts.
  static SenseVoiceManager load(SenseVoiceEncoderPrecision precision = SenseVoiceEncoderPrecision::fp16,
                                const SenseVoiceModels::ProgressHandler& progressHandler = {});

  /// The file converted to 16 kHz mono by `AudioConverter`, then recognised.
  virtual std::string transcribe(const std::filesystem::path& audioURL) const;
  /// Samples in [-1, 1] at 16 kHz; the recognised text, possibly empty.
  /// Throws `ASRError.processingFailed` when a model lacks its output or
  /// gives it in a shape that does not hold the frames asked for.
  virtual std::string transcribe(const std::vector<float>& audio) const;
  /// As `transcribe`, with the number of feature frames the audio made and
  /// the number used, so a caller can tell what the frame limit cut off.
  UtteranceTranscript transcript(const std::vector<float>& audio) const;

  const SenseVoiceModels& models() const { return models_; }
  int32_t language() const { return language_; }
  int32_t textNorm() const { return textNorm_; }

 private:
  platform::ml::MultiArray runPreprocessor(const std::vector<float>& audio) const;
  /// The logits over the first `frames` feature frames.
  platform::ml::MultiArray runEncoder(const platform::ml::MultiArray& features, int64_t frames) const;
  std::string decode(const platform::ml::MultiArray& logits, int64_t validFrames) const;

  SenseVoiceModels models_;
  int32_t language_;
  int32_t textNorm_;
  /// The vocabulary keyed as the CTC text helper takes it, made once.
  CtcVocabulary ctcVocabulary_;
};

}  // namespace sonavek
