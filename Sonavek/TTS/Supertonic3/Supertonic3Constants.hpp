#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace sonavek::Supertonic3Constants {

inline constexpr int64_t sampleRate = 44100;
/// Samples per latent frame before the frames are folded together.
inline constexpr int64_t baseChunkSize = 512;
/// Latent frames folded into one latent time step.
inline constexpr int64_t chunkCompressFactor = 6;
inline constexpr int64_t latentDim = 24;
inline constexpr int64_t ttlStyleTokens = 50;
inline constexpr int64_t ttlStyleDim = 256;
inline constexpr int64_t dpStyleTokens = 8;
inline constexpr int64_t dpStyleDim = 16;
inline constexpr int64_t textEmbDim = 256;
/// Unicode scalars per encoded text, language tags included.
inline constexpr int64_t textTFixed = 128;
inline constexpr int64_t defaultTotalSteps = 8;
inline constexpr float defaultSpeed = 1.05f;
inline constexpr float defaultSilenceDuration = 0.05f;
/// Chunk limits in characters (grapheme clusters).
inline constexpr int64_t maxChunkLengthLatin = 70;
inline constexpr int64_t maxChunkLengthCJK = 57;

/// The languages the text encoder accepts, in the order messages list them.
inline constexpr std::array<std::string_view, 32> availableLanguages{
    "en", "ko", "ja", "ar", "bg", "cs", "da", "de", "el", "es", "et", "fi", "fr", "hi", "hr", "hu",
    "id", "it", "lt", "lv", "nl", "pl", "pt", "ro", "ru", "sk", "sl", "sv", "tr", "uk", "vi", "na"};
/// Languages packed against the shorter chunk limit.
inline constexpr std::array<std::string_view, 2> cjkLanguages{"ko", "ja"};

/// Exact (case-sensitive) membership tests.
bool isAvailableLanguage(std::string_view code);
bool isCJKLanguage(std::string_view code);

}  // namespace sonavek::Supertonic3Constants
