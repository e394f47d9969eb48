/*
 * Wraps one PocketTtsModelStore and a default voice name, and routes every synthesis and session
 * call through the same steps: it checks readiness, rejects blank text, picks the voice, and then
 * runs the synthesizer inside `PocketTtsSynthesizer::withModelStore` bound to this store. `mutex_`
 * guards only `isInitialized_` and `defaultVoice_`; the store does its own locking, so no manager
 * lock is held during loading or synthesis. `initialize()` must succeed before any synthesis or
 * session call, or those calls throw. Cloning calls skip the readiness check and load the Mimi
 * encoder on demand through the store.
 */
#include "Sonavek/TTS/PocketTTS/PocketTtsManager.hpp"

#include "Platform/Core/Files.hpp"
#include "Platform/Text/Text.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsVoiceCloner.hpp"

namespace sonavek {

// The store is built here but loads nothing until `initialize()`. The language goes both to the
// store and to `language_`, which every synthesizer call receives.
PocketTtsManager::PocketTtsManager(std::string defaultVoice, PocketTtsLanguage language,
                                   std::optional<std::filesystem::path> directory, PocketTtsPrecision precision,
                                   PocketTtsModelPlacement placement)
    : logger_("PocketTtsManager"),
      modelStore_(std::make_unique<PocketTtsModelStore>(language, std::move(directory), precision, placement)),
      defaultVoice_(std::move(defaultVoice)),
      language_(language) {}

bool PocketTtsManager::isAvailable() const {
  std::lock_guard lock(mutex_);
  return isInitialized_;
}

// The load runs outside the manager lock, so `isAvailable()` and `setDefaultVoice()` do not wait
// on a download. If the load throws, the flag is never set and the manager stays not ready.
void PocketTtsManager::initialize() {
  modelStore_->loadIfNeeded();
  {
    std::lock_guard lock(mutex_);
    isInitialized_ = true;
  }
  logger_.notice("PocketTtsManager initialized");
}

// Only the flag changes. A later `initialize()` returns quickly because the store's
// `loadIfNeeded()` sees its own loaded state.
void PocketTtsManager::cleanup() {
  std::lock_guard lock(mutex_);
  isInitialized_ = false;
}

void PocketTtsManager::setDefaultVoice(const std::string& voice) {
  std::lock_guard lock(mutex_);
  defaultVoice_ = voice;
}

void PocketTtsManager::requireInitialized() const {
  std::lock_guard lock(mutex_);
  if (!isInitialized_) throw PocketTTSError::modelNotFound("PocketTTS model not initialized");
}

void PocketTtsManager::requireText(const std::string& text) {
  // Nothing to say is an error, not a few seconds of the voice's padding.
  if (platform::text::trimmed(text).empty()) throw PocketTTSError::processingFailed("the text is empty");
}

// Any explicit voice wins, an empty string included. The lock is taken only to read the default,
// and the default is returned as a copy.
std::string PocketTtsManager::voiceOrDefault(const std::optional<std::string>& voice) const {
  if (voice) return *voice;
  std::lock_guard lock(mutex_);
  return defaultVoice_;
}

std::vector<std::uint8_t> PocketTtsManager::synthesize(const std::string& text, const std::optional<std::string>& voice,
                                                       float temperature, bool deEss, int maxTokensPerChunk,
                                                       std::stop_token stop) {
  // The checks and the voice choice happen inside `synthesizeDetailed`; this overload keeps only
  // the audio bytes.
  return synthesizeDetailed(text, voice, temperature, deEss, maxTokensPerChunk, std::move(stop)).audio;
}

std::vector<std::uint8_t> PocketTtsManager::synthesize(const std::string& text, const PocketTtsVoiceData& voiceData,
                                                       float temperature, bool deEss, int maxTokensPerChunk,
                                                       std::stop_token stop) {
  requireInitialized();
  requireText(text);
  // The lambda captures by reference and runs synchronously under `withModelStore`. The token is
  // moved inside it, and the fourth synthesizer argument is always passed empty.
  return PocketTtsSynthesizer::withModelStore(*modelStore_, [&] {
    return PocketTtsSynthesizer::synthesize(text, voiceData, temperature, std::nullopt, deEss, maxTokensPerChunk,
                                            language_, std::move(stop));
  }).audio;
}

PocketTtsSynthesizer::SynthesisResult PocketTtsManager::synthesizeDetailed(const std::string& text,
                                                                           const std::optional<std::string>& voice,
                                                                           float temperature, bool deEss,
                                                                           int maxTokensPerChunk,
                                                                           std::stop_token stop) {
  requireInitialized();
  requireText(text);
  // The voice name is copied once, so a concurrent `setDefaultVoice()` cannot change the voice in
  // the middle of this call.
  const auto chosen = voiceOrDefault(voice);
  return PocketTtsSynthesizer::withModelStore(*modelStore_, [&] {
    return PocketTtsSynthesizer::synthesize(text, chosen, temperature, std::nullopt, deEss, maxTokensPerChunk,
                                            language_, std::move(stop));
  });
}

// Streaming takes no stop token and no de-essing flag. The stream object is built while the store
// is bound and is then returned to the caller.
PocketTtsSynthesizer::FrameStream PocketTtsManager::synthesizeStreaming(const std::string& text,
                                                                        const std::optional<std::string>& voice,
                                                                        float temperature, int maxTokensPerChunk) {
  requireInitialized();
  requireText(text);
  const auto chosen = voiceOrDefault(voice);
  return PocketTtsSynthesizer::withModelStore(*modelStore_, [&] {
    return PocketTtsSynthesizer::synthesizeStreaming(text, chosen, temperature, std::nullopt, maxTokensPerChunk,
                                                     language_);
  });
}

PocketTtsSynthesizer::FrameStream PocketTtsManager::synthesizeStreaming(const std::string& text,
                                                                        const PocketTtsVoiceData& voiceData,
                                                                        float temperature, int maxTokensPerChunk) {
  requireInitialized();
  requireText(text);
  return PocketTtsSynthesizer::withModelStore(*modelStore_, [&] {
    return PocketTtsSynthesizer::synthesizeStreaming(text, voiceData, temperature, std::nullopt, maxTokensPerChunk,
                                                     language_);
  });
}

// Sessions do not call `requireText`. The named voice is resolved through the store's cache, which
// may fetch the file, before the overload below checks readiness a second time.
std::shared_ptr<PocketTtsSession> PocketTtsManager::makeSession(const std::optional<std::string>& voice,
                                                                float temperature, std::optional<std::uint64_t> seed) {
  requireInitialized();
  const auto voiceData = modelStore_->voiceData(voiceOrDefault(voice));
  return makeSession(voiceData, temperature, seed);
}

std::shared_ptr<PocketTtsSession> PocketTtsManager::makeSession(const PocketTtsVoiceData& voiceData, float temperature,
                                                                std::optional<std::uint64_t> seed) {
  requireInitialized();
  return PocketTtsSynthesizer::withModelStore(
      *modelStore_, [&] { return PocketTtsSynthesizer::makeSession(voiceData, temperature, seed, language_); });
}

void PocketTtsManager::synthesizeToFile(const std::string& text, const std::filesystem::path& outputFile,
                                        const std::optional<std::string>& voice, float temperature, bool deEss,
                                        int maxTokensPerChunk, std::stop_token stop) {
  // The old file goes only when the new one is complete: readiness, the
  // synthesis and the write all come before the rename.
  const auto wav = synthesize(text, voice, temperature, deEss, maxTokensPerChunk, std::move(stop));
  // The output is replaced only after `synthesize` has returned, so a throw in synthesis leaves
  // any existing file untouched.
  platform::files::writeAtomically(outputFile, wav.data(), wav.size());
  logger_.notice("Saved synthesized audio to: " + outputFile.filename().string());
}

// This only checks whether the encoder bundle is on disk, and it reads false until a model load
// has set the store's language root. `cloneVoice` itself downloads the encoder when it is missing.
bool PocketTtsManager::isVoiceCloningAvailable() const { return modelStore_->isMimiEncoderAvailable(); }

// There is no readiness check: the encoder is fetched and loaded if needed, and then the store
// encodes the audio.
PocketTtsVoiceData PocketTtsManager::cloneVoice(const std::filesystem::path& audioFile) {
  modelStore_->loadMimiEncoderIfNeeded();
  return modelStore_->cloneVoice(audioFile);
}

PocketTtsVoiceData PocketTtsManager::cloneVoice(const std::vector<float>& samples) {
  modelStore_->loadMimiEncoderIfNeeded();
  return modelStore_->cloneVoice(samples);
}

void PocketTtsManager::saveClonedVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file) {
  PocketTtsVoiceCloner::saveVoice(voice, file);
}

// If saving throws, the cloned voice is lost to the caller, because the return comes only after a
// successful write.
PocketTtsVoiceData PocketTtsManager::cloneVoiceToFile(const std::filesystem::path& audioFile,
                                                      const std::filesystem::path& destination) {
  auto voice = cloneVoice(audioFile);
  saveClonedVoice(voice, destination);
  return voice;
}

PocketTtsVoiceData PocketTtsManager::loadClonedVoice(const std::filesystem::path& file) {
  return PocketTtsVoiceCloner::loadVoice(file);
}

}  // namespace sonavek
