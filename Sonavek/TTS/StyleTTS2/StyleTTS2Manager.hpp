#pragma once

#include "Platform/ML/ModelConfiguration.hpp"
#include "Sonavek/TTS/StyleTTS2/StyleTTS2Constants.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace sonavek {

class StyleTTS2ModelStore;
class StyleTTS2Phonemizer;
class StyleTTS2MelExtractor;
class StyleTTS2Synthesizer;

/// The StyleTTS2 voice: English text (or IPA, or symbol ids) and a reference
/// recording in, 24 kHz mono samples in the reference's speaking style out.
/// `initialize` loads the stages, the shared grapheme-to-phoneme model and
/// the lexicon; each request phonemizes, cuts the phonemes into chunks of at
/// most 255 characters, computes the reference mel once and joins the
/// pieces end to end. Operations are serialised over the manager's state
/// only; synthesis runs outside the lock, and a request that finds the
/// voice cleaned up between chunks fails with `notInitialized`.
class StyleTTS2Manager {
 public:
  using Path = std::filesystem::path;
  using ComputeUnits = platform::ml::ComputeUnits;

  struct Mel {
    std::vector<float> mel;  ///< band-major, 80 x frames
    int frames = 0;
  };

  /// `directory`: the models root of the stages and the grapheme-to-phoneme
  /// assets (absent: the synthesis cache's "Models").
  explicit StyleTTS2Manager(std::optional<Path> directory = std::nullopt, ComputeUnits computeUnits = ComputeUnits::all);
  ~StyleTTS2Manager();

  static std::unique_ptr<StyleTTS2Manager> downloadAndCreate(std::optional<Path> cacheDirectory = std::nullopt,
                                                             ComputeUnits computeUnits = ComputeUnits::all,
                                                             std::stop_token stop = {});

  bool isAvailable() const;
  void initialize(std::stop_token stop = {});
  void cleanup();

  std::vector<float> synthesize(const std::string& text, const Path& referenceAudioURL,
                                float alpha = StyleTTS2Constants::defaultAlpha,
                                float beta = StyleTTS2Constants::defaultBeta, uint64_t noiseSeed = 0,
                                std::stop_token stop = {});
  /// As the above, handing each phoneme chunk's samples to `onAudio` as soon
  /// as they are made, so that memory does not grow with the text. An error
  /// thrown by `onAudio` ends the call.
  void synthesize(const std::string& text, const Path& referenceAudioURL,
                  const std::function<void(std::span<const float>)>& onAudio,
                  float alpha = StyleTTS2Constants::defaultAlpha, float beta = StyleTTS2Constants::defaultBeta,
                  uint64_t noiseSeed = 0, std::stop_token stop = {});
  std::vector<float> synthesizeIpa(const std::string& ipa, const Path& referenceAudioURL,
                                   float alpha = StyleTTS2Constants::defaultAlpha,
                                   float beta = StyleTTS2Constants::defaultBeta, uint64_t noiseSeed = 0,
                                   std::stop_token stop = {});
  /// The ids as given (no pad id added).
  std::vector<float> synthesize(const std::vector<int32_t>& tokenIds, const Path& referenceAudioURL,
                                float alpha = StyleTTS2Constants::defaultAlpha,
                                float beta = StyleTTS2Constants::defaultBeta, uint64_t noiseSeed = 0,
                                std::stop_token stop = {});
  /// With a reference mel computed earlier (`referenceMel(from:)`).
  std::vector<float> synthesize(const std::vector<int32_t>& tokenIds, const std::vector<float>& referenceMel,
                                int referenceMelFrames, float alpha = StyleTTS2Constants::defaultAlpha,
                                float beta = StyleTTS2Constants::defaultBeta, uint64_t noiseSeed = 0,
                                std::stop_token stop = {});

  /// The reference recording's mel spectrogram (0 frames are returned, not
  /// thrown).
  Mel referenceMel(const Path& referenceAudioURL) const;

 private:
  void speakText(const std::string& text, const Path& referenceAudioURL, float alpha, float beta, uint64_t noiseSeed,
                 std::stop_token stop, const std::function<void(std::vector<float>&&)>& onPiece);
  std::vector<float> loadReferenceAudio(const Path& url) const;
  Mel requestMel(const StyleTTS2MelExtractor& extractor, const Path& url) const;

  const std::optional<Path> directory_;
  const ComputeUnits computeUnits_;
  mutable std::mutex mutex_;
  std::shared_ptr<StyleTTS2ModelStore> store_;
  std::shared_ptr<const StyleTTS2Phonemizer> phonemizer_;
  std::shared_ptr<const StyleTTS2MelExtractor> melExtractor_;
  std::shared_ptr<const StyleTTS2Synthesizer> synthesizer_;
};

}  // namespace sonavek
