/*
 * Turns text into Kokoro speech for one variant. It first makes a phoneme string: an English
 * normaliser plus lexicon phonemizer with the neural G2P model per word, the store's Mandarin
 * pipeline, or an error for Japanese. PhonemeChunker then cuts the string at maxPhonemeLength, and
 * runChain speaks each piece. runChain encodes a piece with the store's vocabulary, picks the
 * voice-pack style by grapheme count and calls KokoroAneSynthesizer. Models, voice packs and the
 * Mandarin pipeline belong to the shared KokoroAneModelStore; the default voice, the English
 * custom lexicon and the cached phonemizer sit under mutex_.
 */
#include "Sonavek/TTS/KokoroAne/KokoroAneManager.hpp"
#include "Sonavek/TTS/Shared/AudioPieces.hpp"

#include "Platform/Text/Text.hpp"
#include "Sonavek/Shared/Audio/AudioWAV.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"
#include "Sonavek/TTS/G2P/G2PModel.hpp"
#include "Sonavek/TTS/KokoroAne/Assets/KokoroAneResourceDownloader.hpp"
#include "Sonavek/TTS/KokoroAne/G2P/Mandarin/MandarinG2P.hpp"
#include "Sonavek/TTS/KokoroAne/KokoroAneConstants.hpp"
#include "Sonavek/TTS/KokoroAne/KokoroAneError.hpp"
#include "Sonavek/TTS/KokoroAne/Pipeline/KokoroAneSynthesizer.hpp"
#include "Sonavek/TTS/Shared/EnglishTextNormalizer.hpp"
#include "Sonavek/TTS/Shared/PhonemeChunker.hpp"

namespace sonavek {

namespace {

// The function-local static is built once, on first use.
const AppLogger& managerLogger() {
  static const AppLogger logger("KokoroAneManager");
  return logger;
}

}  // namespace

// A given store is used as it is, and then directory reaches only directory_; without one, a new
// store is built from directory, computeUnits and variant.
KokoroAneManager::KokoroAneManager(KokoroAneVariant variant, std::optional<std::string> defaultVoice,
                                   std::optional<Path> directory, KokoroAneComputeUnits computeUnits,
                                   std::shared_ptr<KokoroAneModelStore> modelStore)
    : store_(modelStore ? std::move(modelStore) : std::make_shared<KokoroAneModelStore>(directory, computeUnits, variant)),
      directory_(std::move(directory)),
      variant_(variant),
      defaultVoice_(defaultVoice.value_or(std::string(sonavek::variantDefaultVoice(variant)))) {}

// The store loads first. For English, the shared G2P assets are fetched before the G2P model is
// loaded from directory_; the lexicon folder returned later is discarded here, and
// ensureEnglishPhonemizer asks for it again.
void KokoroAneManager::initialize(const std::optional<std::vector<std::string>>& preloadVoices, std::stop_token stop) {
  store_->loadIfNeeded(stop);
  if (variant_ == KokoroAneVariant::english) {
    // A models root given for the voice holds its English front end too.
    KokoroAneResourceDownloader::ensureG2PAssets(directory_, {}, stop);
    G2PModel::shared().loadIfNeeded(directory_);
    KokoroAneResourceDownloader::ensureEnglishLexicon(directory_, stop);
  }
  if (preloadVoices) {
    // Only the fetch matters here; each returned pack is dropped.
    for (const auto& voice : *preloadVoices) store_->voicePack(voice, stop);
  }
}

bool KokoroAneManager::isAvailable() const { return store_->isLoaded(); }

void KokoroAneManager::setDefaultVoice(const std::string& voice) {
  std::lock_guard lock(mutex_);
  defaultVoice_ = voice;
}

// Dropping the cached phonemizer makes the next English call rebuild it with this lexicon.
void KokoroAneManager::setEnglishCustomLexicon(const std::map<std::string, std::string>& lexicon) {
  std::lock_guard lock(mutex_);
  englishCustomLexicon_ = lexicon;
  englishPhonemizer_.reset();
}

std::vector<uint8_t> KokoroAneManager::synthesize(const std::string& text, const std::optional<std::string>& voice,
                                                  float speed, std::stop_token stop) {
  return wavData(synthesizeDetailed(text, voice, speed, stop));
}

KokoroAneSynthesisResult KokoroAneManager::synthesizeDetailed(const std::string& text,
                                                              const std::optional<std::string>& voice, float speed,
                                                              std::stop_token stop) {
  const std::string phonemeText = phonemes(text, stop);
  const auto chunks = PhonemeChunker::chunk(phonemeText, KokoroAneConstants::maxPhonemeLength,
                                            PhonemeChunker::defaultBoundaryPunctuation());
  // Fewer than two chunks sends the whole string through one chain run, so blank input reaches
  // runChain's empty check.
  if (chunks.size() >= 2) return synthesizeChunks(chunks, voice, speed, stop);
  return runChain(phonemeText, voice, speed, stop);
}

int KokoroAneManager::synthesizeStreaming(const std::string& text,
                                          const std::function<void(std::span<const float>)>& onAudio,
                                          const std::optional<std::string>& voice, float speed, std::stop_token stop) {
  const std::string phonemeText = phonemes(text, stop);
  auto chunks = PhonemeChunker::chunk(phonemeText, KokoroAneConstants::maxPhonemeLength,
                                      PhonemeChunker::defaultBoundaryPunctuation());
  // The whole string becomes the single piece, so the loop runs at least once and the returned
  // rate comes from a real chain run.
  if (chunks.size() < 2) chunks = {phonemeText};
  int sampleRate = KokoroAneConstants::sampleRate;
  for (const auto& chunk : chunks) {
    const auto part = runChain(chunk, voice, speed, stop);
    sampleRate = part.sampleRate;
    // onAudio runs on the caller's thread before the next chunk starts; if it throws, the
    // remaining chunks are never spoken.
    onAudio(part.samples);
  }
  return sampleRate;
}

void KokoroAneManager::setMandarinCustomLexicon(MandarinCustomLexicon lexicon) {
  store_->setMandarinCustomLexicon(std::move(lexicon));
}

std::string KokoroAneManager::phonemes(const std::string& text, std::stop_token stop) {
  switch (variant_) {
    case KokoroAneVariant::english: return phonemizeEnglish(text, stop);
    case KokoroAneVariant::mandarin:
    {
      store_->loadIfNeeded(stop);
      // Text without Han characters is taken as a ready phoneme string.
      if (!MandarinG2P::looksLikeHanzi(text)) return text;
      const auto pipeline = store_->mandarinG2PPipeline(stop);
      return pipeline->phonemize(text);
    }
    case KokoroAneVariant::japanese:
      throw KokoroAneError::inputProcessingFailed(
          "Japanese variant has no text G2P frontend; call synthesizeFromPhonemes(_:voice:speed:) with "
          "pre-computed IPA (see #698).");
  }
  // Reached only for a variant value outside the three cases; the text comes back unchanged.
  return text;
}

std::vector<uint8_t> KokoroAneManager::synthesizeFromPhonemes(const std::string& phonemeText,
                                                              const std::optional<std::string>& voice, float speed,
                                                              std::stop_token stop) {
  return wavData(runChain(phonemeText, voice, speed, stop));
}

KokoroAneSynthesisResult KokoroAneManager::synthesizeFromPhonemesDetailed(const std::string& phonemeText,
                                                                          const std::optional<std::string>& voice,
                                                                          float speed, std::stop_token stop) {
  return runChain(phonemeText, voice, speed, stop);
}

void KokoroAneManager::cleanup() {
  // The store is cleaned up without mutex_; only the phonemizer reset takes the lock.
  store_->cleanup();
  std::lock_guard lock(mutex_);
  englishPhonemizer_.reset();
}

KokoroAneSynthesisResult KokoroAneManager::runChain(const std::string& phonemeText,
                                                    const std::optional<std::string>& voice, float speed,
                                                    std::stop_token stop) {
  // No phonemes is an error, as no text is: the chain would speak its padding.
  if (platform::text::trimmed(phonemeText).empty()) throw KokoroAneError::inputProcessingFailed("(empty input)");
  // Models load only after the empty check, so blank input fails without touching the store.
  store_->loadIfNeeded(stop);
  const KokoroAneVocab vocab = store_->vocabulary();
  std::string name;
  {
    std::lock_guard lock(mutex_);
    // The lock covers only reading the default voice and is released before voicePack and the
    // chain run.
    name = voice.value_or(defaultVoice_);
  }
  const auto pack = store_->voicePack(name, stop);
  const auto ids = vocab.encode(phonemeText);
  // The grapheme count picks the style: a 42-grapheme chunk passes 42 to slice, which yields the
  // two style inputs.
  const auto [styleS, styleTimbre] =
      pack->slice(static_cast<long long>(platform::text::graphemeCount(phonemeText)));
  return KokoroAneSynthesizer::synthesize(ids, styleS, styleTimbre, speed, *store_, stop);
}

KokoroAneSynthesisResult KokoroAneManager::synthesizeChunks(const std::vector<std::string>& chunks,
                                                            const std::optional<std::string>& voice, float speed,
                                                            std::stop_token stop) {
  KokoroAneSynthesisResult joined;
  // Counts start at zero and add up over the chunks; timings add stage by stage over
  // allKokoroAneStages, and sampleRate ends as the last chunk's.
  joined.encoderTokens = 0;
  joined.acousticFrames = 0;
  AudioPieces audio;
  for (const auto& chunk : chunks) {
    auto part = runChain(chunk, voice, speed, stop);
    // AudioPieces gathers each chunk's samples, and take() returns them joined in chunk order.
    audio.add(std::move(part.samples));
    joined.encoderTokens += part.encoderTokens;
    joined.acousticFrames += part.acousticFrames;
    for (auto stage : allKokoroAneStages()) {
      auto timings = part.timings;
      joined.timings[stage] += timings[stage];
    }
    joined.sampleRate = part.sampleRate;
  }
  joined.samples = audio.take();
  return joined;
}

std::string KokoroAneManager::phonemizeEnglish(const std::string& text, std::stop_token stop) {
  const std::string normalized = EnglishTextNormalizer::normalize(text);
  const auto phonemizer = ensureEnglishPhonemizer(stop);
  // The lambda hands single words to the shared G2P model; the phonemizer decides which words go
  // to it.
  return phonemizer.phonemize(normalized, [](const std::string& word) { return G2PModel::shared().phonemize(word); });
}

KokoroAneEnglishPhonemizer KokoroAneManager::ensureEnglishPhonemizer(std::stop_token stop) {
  std::map<std::string, std::string> custom;
  {
    std::lock_guard lock(mutex_);
    // A cached phonemizer returns at once; otherwise the custom lexicon is copied so that the
    // build below runs without the lock.
    if (englishPhonemizer_) return *englishPhonemizer_;
    custom = englishCustomLexicon_;
  }
  KokoroAneEnglishPhonemizer fallbackOnly;
  fallbackOnly.customLexicon = custom;
  std::set<std::string> allowed;
  std::set<std::string> symbols;
  try {
    store_->loadIfNeeded(stop);
    // Every vocabulary symbol goes to the lexicon loader; a symbol whose first code point is not a
    // letter, number or whitespace also counts as allowed punctuation.
    for (const auto& [symbol, id] : store_->vocabulary().map) {
      symbols.insert(symbol);
      const char32_t c = platform::text::decode(symbol).empty() ? U'\0' : platform::text::decode(symbol).front();
      if (!platform::text::isLetter(c) && !platform::text::isNumber(c) && !platform::text::isWhitespace(c))
        allowed.insert(symbol);
    }
  } catch (const platform::CancellationError&) {
    // Cancellation propagates; any other store failure falls back to a phonemizer that holds only
    // the custom lexicon.
    throw;
  } catch (const std::exception& e) {
    managerLogger().warning("English lexicon unavailable (" + platform::messageOf(e) + "); using BART G2P only");
    return fallbackOnly;
  }
  // This is set after the try, so the store-failure fallback has no allowed punctuation while the
  // later fallbacks do.
  fallbackOnly.allowedPunctuation = allowed;
  const auto folder = KokoroAneResourceDownloader::ensureEnglishLexicon(directory_, stop);
  // Without a lexicon folder the fallback is returned; no fallback is cached, so each later call
  // builds again.
  if (!folder) return fallbackOnly;
  try {
    englishLexiconCache_.ensureLoaded(*folder, symbols);
  } catch (const std::exception& e) {
    managerLogger().warning("English lexicon unavailable (" + platform::messageOf(e) + "); using BART G2P only");
    return fallbackOnly;
  }
  auto [lower, caseSensitive] = englishLexiconCache_.lexicons();
  KokoroAneEnglishPhonemizer phonemizer{std::move(lower), std::move(caseSensitive), custom, allowed};
  std::lock_guard lock(mutex_);
  // A lexicon set while this one was built wins: keep the phonemizer uncached.
  if (englishCustomLexicon_ == custom) englishPhonemizer_ = phonemizer;
  return phonemizer;
}

std::vector<uint8_t> KokoroAneManager::wavData(const KokoroAneSynthesisResult& result) const {
  try {
    // The third argument is true for every variant but japanese; any error from the writer becomes
    // audioConversionFailed.
    return AudioWAV::data(result.samples, static_cast<double>(result.sampleRate),
                          variant_ != KokoroAneVariant::japanese);
  } catch (const std::exception& e) {
    throw KokoroAneError::audioConversionFailed(platform::messageOf(e));
  }
}

}  // namespace sonavek
