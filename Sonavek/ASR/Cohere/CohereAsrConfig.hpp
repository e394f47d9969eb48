#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonavek {

/// The fixed facts of the Cohere encoder-decoder recogniser's model set: one
/// encoder pass covers 35 s, long audio goes in 35 s windows 30 s apart, the
/// decoder keeps 8 layers of key/value caches (8 heads of 128, 108
/// positions) outside the model, and every run starts from the 10-token
/// prompt of its language.
struct CohereAsrConfig {
  static constexpr int sampleRate = 16000;
  static constexpr float maxAudioSeconds = 35.0f;
  static constexpr int maxSamples = 560000;
  static constexpr float chunkOverlapSeconds = 5.0f;
  static constexpr float chunkHopSeconds() { return maxAudioSeconds - chunkOverlapSeconds; }
  static constexpr int vocabSize = 16384;
  static constexpr int encoderHiddenSize = 1280;
  static constexpr int decoderHiddenSize = 1024;
  static constexpr int numEncoderLayers = 48;
  static constexpr int numDecoderLayers = 8;
  static constexpr int numDecoderHeads = 8;
  static constexpr int headDim = 128;
  static constexpr int maxSeqLen = 108;
  static constexpr int numMelBins = 128;

  /// The front-end settings the models were built for.
  struct MelSpec {
    static constexpr int nFFT = 512;
    static constexpr int hopLength = 160;
    static constexpr int nMels = 128;
    static constexpr float fMin = 0.0f;
    static constexpr float fMax = 8000.0f;
    static constexpr float preemphasis = 0.97f;
  };

  /// Token ids with a fixed role; ids 0 to 4 never reach a transcript's text
  /// and 3 ends decoding.
  struct SpecialTokens {
    static constexpr int unkToken = 0;
    static constexpr int noSpeechToken = 1;
    static constexpr int padToken = 2;
    static constexpr int eosToken = 3;
    static constexpr int startToken = 4;
    static constexpr int startOfContext = 7;
    static constexpr int emoUndefined = 16;
    static constexpr int pnc = 5;
    static constexpr int noitn = 9;
    static constexpr int notimestamp = 11;
    static constexpr int nodiarize = 13;
    static constexpr int wordBoundary = 13764;
  };

  /// The languages the decoder can be prompted for, in declaration order.
  enum class Language {
    english,
    french,
    german,
    spanish,
    italian,
    portuguese,
    dutch,
    polish,
    greek,
    arabic,
    japanese,
    chinese,
    vietnamese,
    korean,
  };

  static const std::array<Language, 14>& allLanguages();
  /// The case whose code equals `raw` exactly ("en"), else none.
  static std::optional<Language> languageFromRawValue(std::string_view raw);
  static std::string_view rawValue(Language language);
  static std::string_view englishName(Language language);
  static int tokenId(Language language);
  /// A fresh prompt: word boundary, start of context, start, undefined
  /// emotion, the language's token twice, punctuation, no ITN, no
  /// timestamps, no diarization.
  static std::vector<int> promptSequence(Language language);
};

}  // namespace sonavek
