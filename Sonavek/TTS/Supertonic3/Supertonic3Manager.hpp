#pragma once

// The Supertonic-3 voice: initialise once (files fetched, models loaded, the
// Unicode indexer read), then speak texts in any of the 32 languages with a
// voice style, chunk after chunk, joined by short silences.

#include "Platform/ML/ModelConfiguration.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"
#include "Sonavek/TTS/Supertonic3/Supertonic3Constants.hpp"
#include "Sonavek/TTS/Supertonic3/Supertonic3Synthesizer.hpp"
#include "Sonavek/TTS/Supertonic3/Supertonic3Types.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sonavek {

class Supertonic3Manager {
 public:
  struct Result {
    std::vector<float> samples;  ///< mono, at the configuration's sample rate
    float duration = 0;          ///< seconds: the chunks' durations plus the silences
  };

  Supertonic3Manager(std::optional<std::filesystem::path> directory = std::nullopt,
                     platform::ml::ComputeUnits computeUnits = platform::ml::ComputeUnits::all,
                     Supertonic3VectorEstimator vectorEstimator = Supertonic3VectorEstimator::defaultOption());

  /// A manager already initialised; errors of `initialize()` propagate.
  static std::unique_ptr<Supertonic3Manager> downloadAndCreate(
      std::optional<std::filesystem::path> cacheDirectory = std::nullopt,
      platform::ml::ComputeUnits computeUnits = platform::ml::ComputeUnits::all,
      Supertonic3VectorEstimator vectorEstimator = Supertonic3VectorEstimator::defaultOption());

  /// Fetches and loads what is missing; does nothing when ready.
  void initialize();
  bool isAvailable() const;
  /// Speaks `text`; throws Supertonic3Error (notInitialized, emptyText,
  /// unsupportedLanguage, ...). A negative silence inserts nothing.
  Result synthesize(const std::string& text, const std::string& language, const Supertonic3VoiceStyle& style,
                    int64_t totalSteps = Supertonic3Constants::defaultTotalSteps,
                    float speed = Supertonic3Constants::defaultSpeed,
                    float silenceDuration = Supertonic3Constants::defaultSilenceDuration);
  /// Speaks `text` as `synthesize` does, handing each chunk's samples (and
  /// the silence before every chunk but the first) to `onAudio` as soon as
  /// they are made, so that memory does not grow with the text; returns the
  /// duration in seconds. An error thrown by `onAudio` ends the call.
  float synthesize(const std::string& text, const std::string& language, const Supertonic3VoiceStyle& style,
                   int64_t totalSteps, float speed, float silenceDuration,
                   const std::function<void(std::span<const float>)>& onAudio);
  /// Unloads the models; never fails.
  void cleanup();

  /// The chunks `text` is spoken in: the chunker's, each split further (at
  /// words, else between characters) until its cleaned, tagged text fits
  /// the encoder's 128 positions.
  static std::vector<std::string> speechChunks(const std::string& text, const std::string& language);

  /// The synthesizer while ready (tests reach its noise source through it).
  std::shared_ptr<Supertonic3Synthesizer> synthesizer() const;

 private:
  /// Receives a chunk's samples (`isChunk`) or the silence before it, with
  /// the number of chunks of the text.
  using PieceSink = std::function<void(std::span<const float> piece, std::size_t chunkCount, bool isChunk)>;
  float speakChunks(const std::string& text, const std::string& language, const Supertonic3VoiceStyle& style,
                    int64_t totalSteps, float speed, float silenceDuration, const PieceSink& onPiece);

  AppLogger logger_;
  const std::optional<std::filesystem::path> directory_;
  const platform::ml::ComputeUnits computeUnits_;
  const Supertonic3VectorEstimator vectorEstimatorOption_;
  std::mutex initializeMutex_;
  mutable std::mutex mutex_;
  std::shared_ptr<Supertonic3ModelStore> store_;
  std::shared_ptr<Supertonic3Synthesizer> synthesizer_;
};

}  // namespace sonavek
