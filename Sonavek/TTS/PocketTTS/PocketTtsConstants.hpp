#pragma once

// Fixed dimensions, limits and tuning values of the PocketTTS voice.

#include <string_view>

namespace sonavek::PocketTtsConstants {

inline constexpr int audioSampleRate = 24000;    ///< Hz, all synthesised audio
inline constexpr int samplesPerFrame = 1920;     ///< audio samples per generated frame (80 ms)
inline constexpr int latentDim = 32;             ///< width of one latent frame
inline constexpr int transformerDim = 1024;      ///< width of the transformer's hidden state
inline constexpr int vocabSize = 4001;           ///< token ids of the text vocabulary
inline constexpr int embeddingDim = 1024;        ///< width of a text-embedding or voice-prompt row
/// Integration steps of the flow decoding; offered to callers only (the flow
/// decoder is one fused model call).
inline constexpr int numLsdSteps = 8;
inline constexpr int condPrefillMaxTokens = 256;  ///< tokens of one conditioning prefill call
inline constexpr float temperature = 0.7f;        ///< default sampling temperature
inline constexpr float eosThreshold = -4.0f;      ///< end-of-speech logit threshold
inline constexpr int shortTextPadFrames = 3;      ///< frames after end of speech for a short text
inline constexpr int longTextExtraFrames = 1;     ///< frames after end of speech for any other text
inline constexpr float deEssAmountDb = -3.0f;     ///< gain of the batch output's de-essing shelf, dB
inline constexpr int extraFramesAfterDetection = 2;
inline constexpr int shortTextWordThreshold = 5;  ///< fewer words than this: a short text
inline constexpr int maxTokensPerChunk = 50;      ///< default token limit of one text chunk
inline constexpr int kvCacheMaxLen = 512;         ///< positions of the key-value cache
/// The voice used when a caller names none.
inline constexpr std::string_view defaultVoice = "narrator";
inline constexpr int voicePromptLength = 125;     ///< frames of a voice prompt
inline constexpr std::string_view defaultModelsSubdirectory = "Models";

}  // namespace sonavek::PocketTtsConstants
