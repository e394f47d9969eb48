#pragma once

#include "Platform/ML/Model.hpp"
#include "Platform/ML/ModelConfiguration.hpp"
#include "Platform/ML/MultiArray.hpp"
#include "Sonavek/ASR/Cohere/CohereAsrConfig.hpp"
#include "Sonavek/ASR/Cohere/CohereAsrError.hpp"
#include "Sonavek/ASR/Cohere/CohereMelSpectrogram.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace sonavek {

/// The Cohere encoder-decoder recogniser: normalised log-mel features
/// padded or cut to 3500 frames, one encoder pass, then an autoregressive
/// decoder whose key/value caches live outside the model, prompted with a
/// language and steered by a repetition penalty and a no-repeat n-gram ban;
/// the ids become text through a SentencePiece vocabulary with byte
/// fallback. Long audio runs in 35 s windows 30 s apart whose ids are merged.
///
/// The only field, the front end, never changes and every call keeps its
/// caches, masks and ids to itself: calls on one instance may run at once.
class CoherePipeline {
 public:
  enum class DecoderVariant { v2, v1 };
  /// "cohere_decoder_cache_external_v2.mlmodelc" / "cohere_decoder_cache_external.mlmodelc".
  static std::string compiledFileName(DecoderVariant variant);
  /// v2 sends a static self-attention mask of width 108, v1 an all-zero one of width step + 1.
  static bool usesStaticSelfMask(DecoderVariant variant);
  /// "v2" or "v1".
  static std::string name(DecoderVariant variant);

  using Vocabulary = std::map<int64_t, std::string>;

  struct LoadedModels {
    std::shared_ptr<platform::ml::Model> encoder;
    std::shared_ptr<platform::ml::Model> decoder;
    Vocabulary vocabulary;
    DecoderVariant decoderVariant = DecoderVariant::v2;
  };

  struct TranscriptionResult {
    std::string text;
    /// Generated ids, without the prompt and the end token.
    std::vector<int> tokenIds;
    double encoderSeconds = 0;
    double decoderSeconds = 0;
    double totalSeconds = 0;
  };

  static constexpr int fixedMelFrames = 3500;
  static constexpr int encoderFrames = 438;

  explicit CoherePipeline(std::shared_ptr<const CohereMelSpectrogram> mel);

  /// Loads "cohere_encoder.mlmodelc" from `encoderDir`, the variant's
  /// decoder from `decoderDir` and "vocab.json" from `vocabDir`.
  static LoadedModels loadModels(const std::filesystem::path& encoderDir, const std::filesystem::path& decoderDir,
                                 const std::filesystem::path& vocabDir, DecoderVariant decoderVariant,
                                 platform::ml::ComputeUnits computeUnits);

  /// Up to 35 s of 16 kHz mono audio (longer audio is cut to 3500 frames).
  /// `maxNewTokens` must not be negative; a penalty of 1 and an n-gram size
  /// below 1 are off.
  TranscriptionResult transcribe(std::span<const float> audio, const LoadedModels& models,
                                 CohereAsrConfig::Language language, int maxNewTokens, float repetitionPenalty,
                                 int noRepeatNgram) const;
  /// Any length: 35 s windows 30 s apart, ids merged across the overlaps.
  TranscriptionResult transcribeLong(std::span<const float> audio, const LoadedModels& models,
                                     CohereAsrConfig::Language language, int maxNewTokens, float repetitionPenalty,
                                     int noRepeatNgram) const;

  /// The windows of `transcribeLong` for `samples`: (start, length) pairs.
  static std::vector<std::pair<int64_t, int64_t>> longAudioWindows(int64_t samples);

  /// max(1, min(encoderSeqLen, ceil(featureLength × encoderFrames / melFrames))).
  static int encoderValidFrames(int featureLength, int encoderSeqLen, int melFrames, int encoderFrames);

  // Decoding rules.
  static void zeroFill(platform::ml::MultiArray& array);
  /// [1, 1, 1, S]: 0, and −10000 from min(valid, S) on.
  static platform::ml::MultiArray buildCrossAttentionMask(int encoderSeqLen, int encoderValid,
                                                         platform::ml::ArrayDataType dtype);
  /// Static: [1, 1, 1, 108], 0 up to `step`, −10000 after; else [1, 1, 1, step + 1] of 0.
  static platform::ml::MultiArray buildSelfAttentionMask(int step, bool useStatic, platform::ml::ArrayDataType dtype);
  static std::vector<float> copyLogitsFloat32(const platform::ml::MultiArray& logits);
  static void applyRepetitionPenalty(std::vector<float>& scores, const std::vector<int>& history, float penalty);
  static void applyNoRepeatNgram(std::vector<float>& scores, const std::vector<int>& history, int n);
  /// The prefix, then the suffix without everything up to the end of the
  /// longest run it shares with the prefix's tail (when at least `minMatch`).
  static std::vector<int> mergeTokenStreams(const std::vector<int>& prefix, const std::vector<int>& suffix,
                                            int windowTokens, int minMatch);

  // Vocabulary and text.
  /// "vocab.json" of `vocabDir`: an object of strings keyed by decimal ids
  /// (keys that are no integer are skipped).
  static Vocabulary loadVocabulary(const std::filesystem::path& vocabDir);
  /// "<0xHH>" → the byte.
  static std::optional<uint8_t> parseByteFallback(const std::string& piece);
  static std::string convertTokensToText(const std::vector<int>& ids, const Vocabulary& vocabulary);

 private:
  struct EncoderOutput {
    platform::ml::MultiArray hidden;
    int validFrames;
  };
  struct WindowResult {
    std::vector<int> ids;
    double encoderSeconds;
    double decoderSeconds;
  };

  WindowResult runWindow(std::span<const float> audio, const LoadedModels& models, CohereAsrConfig::Language language,
                         int maxNewTokens, float repetitionPenalty, int noRepeatNgram) const;
  EncoderOutput runEncoder(const std::vector<std::vector<float>>& paddedMel, int featureLength,
                           const platform::ml::Model& encoder) const;
  std::vector<int> decodeCacheExternal(const platform::ml::MultiArray& encoderHidden, int encoderValidFrames,
                                       CohereAsrConfig::Language language, int maxNewTokens, float repetitionPenalty,
                                       int noRepeatNgram, const platform::ml::Model& decoder,
                                       bool useStaticSelfMask) const;

  std::shared_ptr<const CohereMelSpectrogram> melExtractor_;
};

}  // namespace sonavek
