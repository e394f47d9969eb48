/*
 * Drives the StyleTTS2 voice. initialize loads the models and builds the phonemizer, the reference
 * mel extractor and the synthesizer; each synthesize call then turns text or token ids, plus a
 * reference recording, into 24 kHz samples. The components live behind shared pointers guarded by
 * mutex_. Every call copies the pointers it needs under the lock, works outside it, and throws
 * notInitialized when one is unset. Text passes through phonemize, PhonemeChunker and
 * StyleTTS2TextCleaner::encode, and every chunk is synthesized with one shared reference mel.
 * cleanup unloads the store and clears all the pointers.
 */
#include "Sonavek/TTS/StyleTTS2/StyleTTS2Manager.hpp"
#include "Sonavek/TTS/Shared/AudioPieces.hpp"

#include "Sonavek/Shared/Audio/AudioConverter.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"
#include "Sonavek/TTS/G2P/G2PModel.hpp"
#include "Sonavek/TTS/Shared/LexiconAssetCache.hpp"
#include "Sonavek/TTS/Shared/PhonemeChunker.hpp"
#include "Sonavek/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "Sonavek/TTS/StyleTTS2/StyleTTS2MelExtractor.hpp"
#include "Sonavek/TTS/StyleTTS2/StyleTTS2ModelStore.hpp"
#include "Sonavek/TTS/StyleTTS2/StyleTTS2Phonemizer.hpp"
#include "Sonavek/TTS/StyleTTS2/StyleTTS2ResourceDownloader.hpp"
#include "Sonavek/TTS/StyleTTS2/StyleTTS2Synthesizer.hpp"
#include "Sonavek/TTS/StyleTTS2/StyleTTS2TextCleaner.hpp"

#include <set>

namespace sonavek {

namespace {

// Created on first use and shared by every manager.
const AppLogger& st2ManagerLogger() {
  static const AppLogger logger("StyleTTS2Manager");
  return logger;
}

// Platform errors give their description; any other exception gives the platform's plain message
// text.
std::string st2ManagerErrorText(const std::exception& e) {
  if (const auto* error = dynamic_cast<const platform::Error*>(&e)) return error->description();
  return platform::messageOf(e);
}

}  // namespace

StyleTTS2Manager::StyleTTS2Manager(std::optional<Path> directory, ComputeUnits computeUnits)
    : directory_(std::move(directory)), computeUnits_(computeUnits) {}

StyleTTS2Manager::~StyleTTS2Manager() = default;

// If initialize throws, the manager is destroyed and the exception propagates, so callers only
// ever receive an initialized manager.
std::unique_ptr<StyleTTS2Manager> StyleTTS2Manager::downloadAndCreate(std::optional<Path> cacheDirectory,
                                                                      ComputeUnits computeUnits, std::stop_token stop) {
  auto manager = std::make_unique<StyleTTS2Manager>(std::move(cacheDirectory), computeUnits);
  manager->initialize(stop);
  return manager;
}

// Availability means synthesizer_ is set, which initialize does as its last step.
bool StyleTTS2Manager::isAvailable() const {
  std::lock_guard lock(mutex_);
  return synthesizer_ != nullptr;
}

void StyleTTS2Manager::initialize(std::stop_token stop) {
  {
    std::lock_guard lock(mutex_);
    if (synthesizer_) return;
  }
  const auto& logger = st2ManagerLogger();
  logger.info(
      "StyleTTS2 phonemizer mirrors Kokoro: Misaki lexicon-cache lookup first, BART G2P CoreML for OOV. Pass IPA "
      "directly via synthesize(ipa:...) when you have a higher-quality phonemizer.");
  auto store = std::make_shared<StyleTTS2ModelStore>(directory_, computeUnits_);
  // The models load before any front-end asset. A failure here leaves every pointer unset.
  store->loadIfNeeded(stop);
  {
    std::lock_guard lock(mutex_);
    // From here cleanup() can reach and unload the store, while isAvailable stays false until
    // synthesizer_ is set.
    store_ = store;
  }
  // A models root given for the voice holds the English front end too.
  StyleTTS2ResourceDownloader::ensureG2PAssets(directory_, {}, stop);
  // Errors from these asset steps and from the G2P load are not caught and leave the manager
  // without a synthesizer.
  const Path kokoro = StyleTTS2ResourceDownloader::ensureLexiconCache(directory_, stop);
  G2PModel::shared().loadIfNeeded(directory_);

  const auto& symbols = StyleTTS2TextCleaner::symbols();
  const std::set<std::string> allowed(symbols.begin(), symbols.end());
  LexiconAssetCache lexicon;
  LexiconAssetCache::Lexicon lower, caseSensitive;
  // Only lexicon loading is allowed to fail. On failure both lexicons are cleared and the
  // phonemizer is built with empty ones.
  try {
    lexicon.ensureLoaded(kokoro, allowed);
    std::tie(lower, caseSensitive) = lexicon.lexicons();
    logger.info("Loaded Misaki lexicon cache: " + std::to_string(lower.size()) + " lower entries, " +
                std::to_string(caseSensitive.size()) + " case-sensitive entries");
  } catch (const std::exception& e) {
    logger.warning("Lexicon cache load failed (" + st2ManagerErrorText(e) + "); falling back to G2P-only path");
    lower.clear();
    caseSensitive.clear();
  }
  auto phonemizer = std::make_shared<const StyleTTS2Phonemizer>(std::move(lower), std::move(caseSensitive));
  auto extractor = std::make_shared<const StyleTTS2MelExtractor>(
      StyleTTS2Constants::melNFFT, StyleTTS2Constants::melWinLength, StyleTTS2Constants::melHopLength,
      StyleTTS2Constants::melNMels, StyleTTS2Constants::melFilterSampleRate, StyleTTS2Constants::melLogMean,
      StyleTTS2Constants::melLogStd, StyleTTS2Constants::melLogEpsilon);
  auto synthesizer = std::make_shared<const StyleTTS2Synthesizer>(store);
  {
    // The three components are published in one locked step, so a reader holding the lock sees all
    // three set or none.
    std::lock_guard lock(mutex_);
    phonemizer_ = std::move(phonemizer);
    melExtractor_ = std::move(extractor);
    synthesizer_ = std::move(synthesizer);
  }
  logger.info("StyleTTS2 ready (compute units: " + platform::ml::name(computeUnits_) + ")");
}

void StyleTTS2Manager::cleanup() {
  // The store is copied out so that unload() runs without holding mutex_. The pointers are cleared
  // afterwards under a fresh lock.
  std::shared_ptr<StyleTTS2ModelStore> store;
  {
    std::lock_guard lock(mutex_);
    store = store_;
  }
  if (store) store->unload();
  // Calls that already copied a component pointer keep that object alive through their own
  // shared_ptr.
  std::lock_guard lock(mutex_);
  store_.reset();
  phonemizer_.reset();
  melExtractor_.reset();
  synthesizer_.reset();
}

std::vector<float> StyleTTS2Manager::loadReferenceAudio(const Path& url) const {
  try {
    // Any exception from reading or resampling becomes unsupportedReferenceAudio, carrying the
    // original error's text.
    return AudioConverter(static_cast<double>(StyleTTS2Constants::sampleRate)).resampleAudioFile(url);
  } catch (const std::exception& e) {
    throw StyleTTS2Error::unsupportedReferenceAudio(st2ManagerErrorText(e));
  }
}

StyleTTS2Manager::Mel StyleTTS2Manager::requestMel(const StyleTTS2MelExtractor& extractor, const Path& url) const {
  auto result = extractor.compute(loadReferenceAudio(url));
  // A recording too short for one mel frame is rejected here; the message names only the file's
  // last path component.
  if (result.frames == 0)
    throw StyleTTS2Error::unsupportedReferenceAudio("reference audio at " + url.filename().string() +
                                                    " yielded 0 mel frames");
  return {std::move(result.mel), result.frames};
}

StyleTTS2Manager::Mel StyleTTS2Manager::referenceMel(const Path& referenceAudioURL) const {
  std::shared_ptr<const StyleTTS2MelExtractor> extractor;
  {
    std::lock_guard lock(mutex_);
    extractor = melExtractor_;
  }
  if (!extractor) throw StyleTTS2Error::notInitialized();
  // Unlike requestMel, a zero frame count is returned as computed instead of being thrown.
  auto result = extractor->compute(loadReferenceAudio(referenceAudioURL));
  return {std::move(result.mel), result.frames};
}

std::vector<float> StyleTTS2Manager::synthesize(const std::string& text, const Path& referenceAudioURL, float alpha,
                                                float beta, uint64_t noiseSeed, std::stop_token stop) {
  AudioPieces audio;
  // Pieces are handed to AudioPieces in synthesis order, and the result is its take().
  speakText(text, referenceAudioURL, alpha, beta, noiseSeed, std::move(stop),
            [&](std::vector<float>&& piece) { audio.add(std::move(piece)); });
  return audio.take();
}

void StyleTTS2Manager::synthesize(const std::string& text, const Path& referenceAudioURL,
                                  const std::function<void(std::span<const float>)>& onAudio, float alpha, float beta,
                                  uint64_t noiseSeed, std::stop_token stop) {
  // onAudio sees each piece as a span over a temporary vector that is valid only during the call,
  // so a caller must copy anything it keeps.
  speakText(text, referenceAudioURL, alpha, beta, noiseSeed, std::move(stop),
            [&](std::vector<float>&& piece) { onAudio(piece); });
}

void StyleTTS2Manager::speakText(const std::string& text, const Path& referenceAudioURL, float alpha, float beta,
                                 uint64_t noiseSeed, std::stop_token stop,
                                 const std::function<void(std::vector<float>&&)>& onPiece) {
  std::shared_ptr<const StyleTTS2Phonemizer> phonemizer;
  {
    std::lock_guard lock(mutex_);
    phonemizer = phonemizer_;
  }
  if (!phonemizer) throw StyleTTS2Error::notInitialized();
  // Phonemization runs before the other components are checked, so its errors surface first.
  const std::string phonemes = phonemizer->phonemize(text);
  const auto chunks = PhonemeChunker::chunk(phonemes, StyleTTS2Constants::maxPhonemeChunkChars,
                                            PhonemeChunker::defaultBoundaryPunctuation());
  std::shared_ptr<const StyleTTS2MelExtractor> extractor;
  std::shared_ptr<const StyleTTS2Synthesizer> synthesizer;
  {
    std::lock_guard lock(mutex_);
    extractor = melExtractor_;
    synthesizer = synthesizer_;
  }
  // With zero or one chunk, the whole phoneme string is encoded as is, so the chunker's trimming
  // does not apply. Empty text also takes this path.
  if (chunks.size() < 2) {
    const auto ids = StyleTTS2TextCleaner::encode(phonemes, true);
    if (!extractor || !synthesizer) throw StyleTTS2Error::notInitialized();
    const auto mel = requestMel(*extractor, referenceAudioURL);
    onPiece(synthesizer->synthesize(ids, mel.mel, mel.frames, alpha, beta, noiseSeed, stop));
    return;
  }
  if (!extractor) throw StyleTTS2Error::notInitialized();
  // The reference mel is computed once and shared by every chunk.
  const auto mel = requestMel(*extractor, referenceAudioURL);
  // Each chunk's audio is handed on before the next is made.
  for (const auto& chunk : chunks) {
    const auto ids = StyleTTS2TextCleaner::encode(chunk, true);
    {
      std::lock_guard lock(mutex_);
      // Re-read for each chunk, so a cleanup() between chunks stops the loop with notInitialized
      // after the earlier pieces were delivered.
      synthesizer = synthesizer_;
    }
    if (!synthesizer) throw StyleTTS2Error::notInitialized();
    // Every chunk uses the same noiseSeed, alpha and beta.
    onPiece(synthesizer->synthesize(ids, mel.mel, mel.frames, alpha, beta, noiseSeed, stop));
  }
}

std::vector<float> StyleTTS2Manager::synthesizeIpa(const std::string& ipa, const Path& referenceAudioURL, float alpha,
                                                   float beta, uint64_t noiseSeed, std::stop_token stop) {
  // The IPA is encoded directly, skipping the phonemizer and the chunker, so its whole length
  // reaches a single synthesizer call.
  return synthesize(StyleTTS2TextCleaner::encode(ipa, true), referenceAudioURL, alpha, beta, noiseSeed, stop);
}

std::vector<float> StyleTTS2Manager::synthesize(const std::vector<int32_t>& tokenIds, const Path& referenceAudioURL,
                                                float alpha, float beta, uint64_t noiseSeed, std::stop_token stop) {
  std::shared_ptr<const StyleTTS2MelExtractor> extractor;
  std::shared_ptr<const StyleTTS2Synthesizer> synthesizer;
  {
    std::lock_guard lock(mutex_);
    extractor = melExtractor_;
    synthesizer = synthesizer_;
  }
  if (!extractor || !synthesizer) throw StyleTTS2Error::notInitialized();
  // The reference recording is loaded and converted again on every call.
  const auto mel = requestMel(*extractor, referenceAudioURL);
  return synthesizer->synthesize(tokenIds, mel.mel, mel.frames, alpha, beta, noiseSeed, stop);
}

// Takes a precomputed mel, for example from referenceMel, so repeated calls avoid reloading the
// recording. No frame-count check happens here.
std::vector<float> StyleTTS2Manager::synthesize(const std::vector<int32_t>& tokenIds,
                                                const std::vector<float>& referenceMel, int referenceMelFrames,
                                                float alpha, float beta, uint64_t noiseSeed, std::stop_token stop) {
  std::shared_ptr<const StyleTTS2Synthesizer> synthesizer;
  {
    std::lock_guard lock(mutex_);
    synthesizer = synthesizer_;
  }
  if (!synthesizer) throw StyleTTS2Error::notInitialized();
  return synthesizer->synthesize(tokenIds, referenceMel, referenceMelFrames, alpha, beta, noiseSeed, stop);
}

}  // namespace sonavek
