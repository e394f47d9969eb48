#pragma once

// The PocketTTS voice's public face: owns the model store, remembers the
// default voice, guards every synthesis call behind `initialize()`, binds its
// store around each call, writes synthesised audio to files and clones
// voices from recordings.

#include "Sonavek/Shared/Logging/AppLogger.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsLanguage.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsModelPlacement.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsModelStore.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsPrecision.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsSession.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsSynthesizer+Streaming.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsVoiceData.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace sonavek {

class PocketTtsManager {
 public:
  explicit PocketTtsManager(std::string defaultVoice = std::string(PocketTtsConstants::defaultVoice),
                            PocketTtsLanguage language = PocketTtsLanguage::english,
                            std::optional<std::filesystem::path> directory = std::nullopt,
                            PocketTtsPrecision precision = PocketTtsPrecision::fp16,
                            PocketTtsModelPlacement placement = PocketTtsModelPlacement::gpu);

  PocketTtsLanguage language() const { return language_; }
  bool isAvailable() const;

  /// Fetches what is missing and loads the models (once per store).
  void initialize();
  /// Back to not ready; the loaded models stay, so `initialize()` is quick.
  void cleanup();
  void setDefaultVoice(const std::string& voice);

  // Each of these throws PocketTTSError.modelNotFound ("PocketTTS model not
  // initialized") before `initialize()`. Batch calls throw
  // platform::CancellationError when `stop` is triggered.
  std::vector<std::uint8_t> synthesize(const std::string& text, const std::optional<std::string>& voice = std::nullopt,
                                       float temperature = PocketTtsConstants::temperature, bool deEss = true,
                                       int maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk,
                                       std::stop_token stop = {});
  std::vector<std::uint8_t> synthesize(const std::string& text, const PocketTtsVoiceData& voiceData,
                                       float temperature = PocketTtsConstants::temperature, bool deEss = true,
                                       int maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk,
                                       std::stop_token stop = {});
  PocketTtsSynthesizer::SynthesisResult synthesizeDetailed(
      const std::string& text, const std::optional<std::string>& voice = std::nullopt,
      float temperature = PocketTtsConstants::temperature, bool deEss = true,
      int maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk, std::stop_token stop = {});
  PocketTtsSynthesizer::FrameStream synthesizeStreaming(const std::string& text,
                                                        const std::optional<std::string>& voice = std::nullopt,
                                                        float temperature = PocketTtsConstants::temperature,
                                                        int maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk);
  PocketTtsSynthesizer::FrameStream synthesizeStreaming(const std::string& text, const PocketTtsVoiceData& voiceData,
                                                        float temperature = PocketTtsConstants::temperature,
                                                        int maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk);
  std::shared_ptr<PocketTtsSession> makeSession(const std::optional<std::string>& voice = std::nullopt,
                                                float temperature = PocketTtsConstants::temperature,
                                                std::optional<std::uint64_t> seed = std::nullopt);
  std::shared_ptr<PocketTtsSession> makeSession(const PocketTtsVoiceData& voiceData,
                                                float temperature = PocketTtsConstants::temperature,
                                                std::optional<std::uint64_t> seed = std::nullopt);
  /// Synthesises, writes a temporary file beside `outputFile` and renames it
  /// over the output: on any failure an existing file stays as it was.
  void synthesizeToFile(const std::string& text, const std::filesystem::path& outputFile,
                        const std::optional<std::string>& voice = std::nullopt,
                        float temperature = PocketTtsConstants::temperature, bool deEss = true,
                        int maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk, std::stop_token stop = {});

  // Cloning works whether or not the manager is ready.
  bool isVoiceCloningAvailable() const;
  PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile);
  PocketTtsVoiceData cloneVoice(const std::vector<float>& samples);
  static void saveClonedVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file);
  PocketTtsVoiceData cloneVoiceToFile(const std::filesystem::path& audioFile, const std::filesystem::path& destination);
  static PocketTtsVoiceData loadClonedVoice(const std::filesystem::path& file);

 private:
  void requireInitialized() const;
  /// Throws `PocketTTSError::processingFailed` for a text of nothing but white space.
  static void requireText(const std::string& text);
  std::string voiceOrDefault(const std::optional<std::string>& voice) const;

  const AppLogger logger_;
  const std::unique_ptr<PocketTtsModelStore> modelStore_;
  mutable std::mutex mutex_;
  std::string defaultVoice_;
  bool isInitialized_ = false;
  const PocketTtsLanguage language_;
};

}  // namespace sonavek
