#include "Sonavek/TTS/KokoroAne/Assets/KokoroAneModelStore.hpp"

#include "Sonavek/Shared/Logging/AppLogger.hpp"
#include "Sonavek/TTS/KokoroAne/Assets/KokoroAneResourceDownloader.hpp"
#include "Sonavek/TTS/KokoroAne/KokoroAneError.hpp"

#include <chrono>
#include <cstdio>

namespace sonavek {

namespace {

const AppLogger& storeLogger() {
  static const AppLogger logger("KokoroAneModelStore");
  return logger;
}

std::string formatted(const char* format, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

}  // namespace

KokoroAneModelStore::KokoroAneModelStore(std::optional<Path> directory, KokoroAneComputeUnits computeUnits,
                                         KokoroAneVariant variant)
    : directory_(std::move(directory)), computeUnits_(computeUnits), variant_(variant) {}

void KokoroAneModelStore::setModelFolderProviderForTesting(ModelFolderProvider provider) {
  std::lock_guard lock(mutex_);
  folderProvider_ = std::move(provider);
}

void KokoroAneModelStore::dropModelForTesting(KokoroAneStage stage) {
  std::lock_guard lock(mutex_);
  models_.erase(stage);
}

void KokoroAneModelStore::loadIfNeeded(std::stop_token stop) {
  ModelFolderProvider provider;
  {
    std::lock_guard lock(mutex_);
    if (!models_.empty()) return;
    provider = folderProvider_;
  }
  const Path folder =
      provider ? provider() : KokoroAneResourceDownloader::ensureModels(variant_, directory_, {}, stop);
  storeLogger().info("Loading 7 KokoroAne CoreML models from " + folder.string() + "...");
  const auto start = std::chrono::steady_clock::now();
  std::map<KokoroAneStage, std::shared_ptr<platform::ml::Model>> loaded;
  for (auto stage : allKokoroAneStages()) {
    platform::throwIfCancelled(stop);
    const std::string bundle(bundleName(stage));
    const Path location = folder / bundle;
    std::error_code ec;
    if (!std::filesystem::exists(location, ec)) throw KokoroAneError::modelNotLoaded(bundle);
    platform::ml::ModelConfiguration configuration;
    configuration.computeUnits = computeUnits_.units(stage);
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    const auto stageStart = std::chrono::steady_clock::now();
    loaded[stage] = platform::ml::Model::load(location, configuration);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stageStart).count();
    storeLogger().info("  loaded " + bundle + " in " + formatted("%.0f", ms) + " ms");
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  storeLogger().info("All 7 KokoroAne models loaded in " + formatted("%.2f", seconds) + "s");
  KokoroAneVocab vocab = KokoroAneVocab::load(folder / "vocab.json");
  storeLogger().info("Loaded vocab (" + std::to_string(vocab.map.size()) + " entries)");
  {
    std::lock_guard lock(mutex_);
    models_ = std::move(loaded);
    vocab_ = std::move(vocab);
    repoDirectory_ = folder;
  }
  voicePack(std::string(variantDefaultVoice(variant_)), stop);
}

std::shared_ptr<platform::ml::Model> KokoroAneModelStore::model(KokoroAneStage stage) const {
  std::lock_guard lock(mutex_);
  auto it = models_.find(stage);
  if (it == models_.end()) throw KokoroAneError::modelNotLoaded(std::string(bundleName(stage)));
  return it->second;
}

KokoroAneVocab KokoroAneModelStore::vocabulary() const {
  std::lock_guard lock(mutex_);
  if (!vocab_) throw KokoroAneError::modelNotLoaded("vocab.json");
  return *vocab_;
}

std::shared_ptr<const KokoroAneVoicePack> KokoroAneModelStore::voicePack(const std::string& voice,
                                                                         std::stop_token stop) {
  Path folder;
  {
    std::lock_guard lock(mutex_);
    if (auto it = voicePacks_.find(voice); it != voicePacks_.end()) return it->second;
    if (!repoDirectory_) throw KokoroAneError::modelNotLoaded("voice pack (repo not initialized)");
    folder = *repoDirectory_;
  }
  const Path file = KokoroAneResourceDownloader::ensureVoicePack(voice, folder, variant_, stop);
  auto pack = std::make_shared<const KokoroAneVoicePack>(KokoroAneVoicePack::load(file));
  {
    std::lock_guard lock(mutex_);
    voicePacks_[voice] = pack;
  }
  storeLogger().info("Loaded voice pack '" + voice + "'");
  return pack;
}

bool KokoroAneModelStore::isLoaded() const {
  std::lock_guard lock(mutex_);
  return models_.size() == 7 && vocab_.has_value();
}

void KokoroAneModelStore::cleanup() {
  std::lock_guard lock(mutex_);
  models_.clear();
  voicePacks_.clear();
  vocab_.reset();
  repoDirectory_.reset();
}

std::optional<KokoroAneModelStore::Path> KokoroAneModelStore::repoDirectory() const {
  std::lock_guard lock(mutex_);
  return repoDirectory_;
}

}  // namespace sonavek
