#pragma once

#include "Sonavek/TTS/KokoroAne/Assets/KokoroAneModelStore.hpp"
#include "Sonavek/TTS/KokoroAne/G2P/English/KokoroAneEnglishPhonemizer.hpp"
#include "Sonavek/TTS/KokoroAne/KokoroAneVariant.hpp"
#include "Sonavek/TTS/KokoroAne/Pipeline/KokoroAneComputeUnits.hpp"
#include "Sonavek/TTS/KokoroAne/Pipeline/KokoroAneStage.hpp"
#include "Sonavek/TTS/Shared/LexiconAssetCache.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace sonavek {

/// The Kokoro voice for one language variant: text (English) or phonemes in,
/// 24 kHz audio or WAV bytes out. Phoneme strings longer than 510 characters
/// are cut into chunks, each spoken through the seven-stage chain with the
/// voice-pack row of its length, and joined back to back.
///
/// Its own state is guarded by one lock, never held across a download, a
/// model load or a chain run: chain runs of overlapping calls proceed side by
/// side on the callers' threads.
class KokoroAneManager {
 public:
  using Path = std::filesystem::path;

  /// `defaultVoice` absent: the variant's. `modelStore` absent: a new store
  /// over `directory` and `computeUnits` (ignored when a store is given).
  explicit KokoroAneManager(KokoroAneVariant variant, std::optional<std::string> defaultVoice = std::nullopt,
                            std::optional<Path> directory = std::nullopt,
                            KokoroAneComputeUnits computeUnits = KokoroAneComputeUnits::default_,
                            std::shared_ptr<KokoroAneModelStore> modelStore = nullptr);

  /// Loads the store; for english also fetches the shared G2P assets, loads
  /// the neural G2P model and fetches the lexicon; then the listed voices.
  void initialize(const std::optional<std::vector<std::string>>& preloadVoices = std::nullopt,
                  std::stop_token stop = {});
  bool isAvailable() const;
  void setDefaultVoice(const std::string& voice);
  /// Takes effect on the next English text.
  void setEnglishCustomLexicon(const std::map<std::string, std::string>& lexicon);
  /// Handed to the store; takes effect on the next Mandarin text.
  void setMandarinCustomLexicon(MandarinCustomLexicon lexicon);

  std::vector<uint8_t> synthesize(const std::string& text, const std::optional<std::string>& voice = std::nullopt,
                                  float speed = 1.0f, std::stop_token stop = {});
  KokoroAneSynthesisResult synthesizeDetailed(const std::string& text,
                                              const std::optional<std::string>& voice = std::nullopt,
                                              float speed = 1.0f, std::stop_token stop = {});
  /// As `synthesizeDetailed`, handing each chunk's samples to `onAudio` as
  /// soon as its chain run ends, so that memory does not grow with the text;
  /// returns the sample rate. An error thrown by `onAudio` ends the call.
  int synthesizeStreaming(const std::string& text, const std::function<void(std::span<const float>)>& onAudio,
                          const std::optional<std::string>& voice = std::nullopt, float speed = 1.0f,
                          std::stop_token stop = {});
  /// The variant's phoneme string for `text` (japanese has no text front end).
  std::string phonemes(const std::string& text, std::stop_token stop = {});
  /// One chain run on the given phonemes (no chunking), as WAV bytes.
  std::vector<uint8_t> synthesizeFromPhonemes(const std::string& phonemes,
                                              const std::optional<std::string>& voice = std::nullopt,
                                              float speed = 1.0f, std::stop_token stop = {});
  KokoroAneSynthesisResult synthesizeFromPhonemesDetailed(const std::string& phonemes,
                                                          const std::optional<std::string>& voice = std::nullopt,
                                                          float speed = 1.0f, std::stop_token stop = {});
  void cleanup();

  KokoroAneVariant variant() const { return variant_; }
  const std::shared_ptr<KokoroAneModelStore>& store() const { return store_; }
  /// WAV bytes of a result (normalised but for japanese).
  std::vector<uint8_t> wavData(const KokoroAneSynthesisResult& result) const;

 private:
  KokoroAneSynthesisResult runChain(const std::string& phonemes, const std::optional<std::string>& voice,
                                    float speed, std::stop_token stop);
  KokoroAneSynthesisResult synthesizeChunks(const std::vector<std::string>& chunks,
                                            const std::optional<std::string>& voice, float speed,
                                            std::stop_token stop);
  std::string phonemizeEnglish(const std::string& text, std::stop_token stop);
  KokoroAneEnglishPhonemizer ensureEnglishPhonemizer(std::stop_token stop);

  mutable std::mutex mutex_;
  const std::shared_ptr<KokoroAneModelStore> store_;
  /// The models root given; the English front end's assets are read from
  /// its "kokoro" folder (absent: the synthesis cache's).
  const std::optional<Path> directory_;
  const KokoroAneVariant variant_;
  std::string defaultVoice_;
  std::optional<KokoroAneEnglishPhonemizer> englishPhonemizer_;
  std::map<std::string, std::string> englishCustomLexicon_;
  LexiconAssetCache englishLexiconCache_;
};

}  // namespace sonavek
