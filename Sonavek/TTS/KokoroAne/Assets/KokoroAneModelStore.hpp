#pragma once

#include "Platform/ML/Model.hpp"
#include "Sonavek/TTS/KokoroAne/Assets/KokoroAneVocab.hpp"
#include "Sonavek/TTS/KokoroAne/Assets/KokoroAneVoicePack.hpp"
#include "Sonavek/TTS/KokoroAne/G2P/Mandarin/MandarinCustomLexicon.hpp"
#include "Sonavek/TTS/KokoroAne/KokoroAneVariant.hpp"
#include "Sonavek/TTS/KokoroAne/Pipeline/KokoroAneComputeUnits.hpp"
#include "Sonavek/TTS/KokoroAne/Pipeline/KokoroAneStage.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

namespace sonavek {

class MandarinG2P;
class MandarinG2pwModel;

/// The loaded state of the Kokoro voice for one variant: the seven stage
/// models, the vocabulary and the voice packs by name. Loads lazily (nothing
/// is read or fetched before the first call that needs it) and keeps what it
/// loaded until `cleanup()`.
///
/// Serialised by one lock over its own state, never held across a download
/// or a model load: two overlapping first loads both load, and the later
/// result replaces the earlier. Loaded models are handed out and used
/// outside the store.
class KokoroAneModelStore {
 public:
  using Path = std::filesystem::path;

  /// `directory`: the models root to use instead of the synthesis cache's.
  KokoroAneModelStore(std::optional<Path> directory, KokoroAneComputeUnits computeUnits, KokoroAneVariant variant);

  /// Makes sure the models, the vocabulary and the variant's default voice
  /// pack are loaded. Returns at once when the models are.
  void loadIfNeeded(std::stop_token stop = {});
  /// Throws `KokoroAneError::modelNotLoaded(bundle name)` before loading.
  std::shared_ptr<platform::ml::Model> model(KokoroAneStage stage) const;
  /// Throws `KokoroAneError::modelNotLoaded("vocab.json")` before loading.
  KokoroAneVocab vocabulary() const;
  /// The pack of that name (cached by the name exactly as given), fetched
  /// when missing. Throws `modelNotLoaded("voice pack (repo not
  /// initialized)")` before a successful load.
  std::shared_ptr<const KokoroAneVoicePack> voicePack(const std::string& voice, std::stop_token stop = {});
  /// Seven models and a vocabulary.
  bool isLoaded() const;
  /// Forgets models, vocabulary, voice packs, the model folder and the
  /// Mandarin pipeline (the Mandarin lexicon stays).
  void cleanup();

  /// The Mandarin text pipeline, built on the first call from the model
  /// folder's dictionaries, the segmentation tables and the polyphone model
  /// when they are to be had. Throws `inputProcessingFailed` on another
  /// variant and `modelNotLoaded("Mandarin G2P (repo not initialized)")`
  /// before loading; dictionary errors pass through.
  std::shared_ptr<const MandarinG2P> mandarinG2PPipeline(std::stop_token stop = {});
  /// Kept for the life of the store; an existing pipeline takes it at once
  /// (a new copy is handed out, so runs under way keep the lexicon they
  /// started with).
  void setMandarinCustomLexicon(MandarinCustomLexicon lexicon);

  KokoroAneVariant variant() const { return variant_; }
  const KokoroAneComputeUnits& computeUnits() const { return computeUnits_; }
  const std::optional<Path>& directory() const { return directory_; }
  /// The variant's model folder after a successful load.
  std::optional<Path> repoDirectory() const;

  /// Tests: where the model folder comes from instead of
  /// `KokoroAneResourceDownloader::ensureModels`.
  using ModelFolderProvider = std::function<Path()>;
  void setModelFolderProviderForTesting(ModelFolderProvider provider);
  /// Tests: forgets one loaded stage model, as a store missing it would be.
  void dropModelForTesting(KokoroAneStage stage);

 private:
  std::shared_ptr<MandarinG2pwModel> loadG2pwIfAvailable(const Path& repoDirectory, std::stop_token stop);

  mutable std::mutex mutex_;
  std::map<KokoroAneStage, std::shared_ptr<platform::ml::Model>> models_;
  std::optional<KokoroAneVocab> vocab_;
  std::map<std::string, std::shared_ptr<const KokoroAneVoicePack>> voicePacks_;
  std::optional<Path> repoDirectory_;
  std::shared_ptr<const MandarinG2P> mandarinG2P_;
  MandarinCustomLexicon mandarinCustomLexicon_ = MandarinCustomLexicon::empty();
  const std::optional<Path> directory_;
  const KokoroAneComputeUnits computeUnits_;
  const KokoroAneVariant variant_;
  ModelFolderProvider folderProvider_;
};

}  // namespace sonavek
