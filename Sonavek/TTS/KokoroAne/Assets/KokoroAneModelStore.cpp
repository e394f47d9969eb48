/*
 * Holds the Kokoro state for one variant and fills it lazily. loadIfNeeded finds or downloads the
 * model folder, loads the stage models and the vocabulary, then the default voice pack. model,
 * vocabulary and voicePack hand these out afterwards. mutex_ is held only to read or publish
 * state, never across a download or model load: work goes into local variables and is stored in
 * one locked step. voicePack and mandarinG2PPipeline need repoDirectory_, which only a successful
 * loadIfNeeded sets, so they must follow a load. The Mandarin pipeline is built once and takes the
 * custom lexicon current when it is stored.
 */
#include "Sonavek/TTS/KokoroAne/Assets/KokoroAneModelStore.hpp"

#include "Sonavek/Shared/Logging/AppLogger.hpp"
#include "Sonavek/TTS/KokoroAne/Assets/KokoroAneResourceDownloader.hpp"
#include "Sonavek/TTS/KokoroAne/G2P/Mandarin/MandarinG2P.hpp"
#include "Sonavek/TTS/KokoroAne/KokoroAneConstants.hpp"
#include "Sonavek/TTS/KokoroAne/KokoroAneError.hpp"

#include <chrono>
#include <cstdio>

namespace sonavek {

namespace {

const AppLogger& storeLogger() {
  static const AppLogger logger("KokoroAneModelStore");
  return logger;
}

// snprintf truncates to 63 characters; the durations logged here are far shorter.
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
    // Any loaded model ends the call, even when dropModelForTesting left fewer than seven;
    // isLoaded counts them instead.
    if (!models_.empty()) return;
    // The provider is copied under the lock so it can be called without holding it.
    provider = folderProvider_;
  }
  // A test provider replaces the download step entirely.
  const Path folder =
      provider ? provider() : KokoroAneResourceDownloader::ensureModels(variant_, directory_, {}, stop);
  storeLogger().info("Loading 7 KokoroAne CoreML models from " + folder.string() + "...");
  const auto start = std::chrono::steady_clock::now();
  // Loaded into a local map, so a failure part-way (missing bundle, load error, cancellation)
  // leaves the store as it was.
  std::map<KokoroAneStage, std::shared_ptr<platform::ml::Model>> loaded;
  for (auto stage : allKokoroAneStages()) {
    // Cancellation is checked before each stage, not during a load.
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
  // Read after all models, so a bad vocabulary also leaves nothing published.
  KokoroAneVocab vocab = KokoroAneVocab::load(folder / "vocab.json");
  storeLogger().info("Loaded vocab (" + std::to_string(vocab.map.size()) + " entries)");
  {
    std::lock_guard lock(mutex_);
    // Published together before the default voice pack is fetched, because voicePack reads
    // repoDirectory_. If that fetch throws, the store still counts as loaded and later
    // loadIfNeeded calls return without retrying the pack.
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
  // Returned by value, a copy of the stored vocabulary.
  return *vocab_;
}

std::shared_ptr<const KokoroAneVoicePack> KokoroAneModelStore::voicePack(const std::string& voice,
                                                                         std::stop_token stop) {
  Path folder;
  {
    std::lock_guard lock(mutex_);
    // Cached by the raw name, while the file name is sanitised: "af heart" and "afheart" share a
    // file but have separate entries.
    if (auto it = voicePacks_.find(voice); it != voicePacks_.end()) return it->second;
    if (!repoDirectory_) throw KokoroAneError::modelNotLoaded("voice pack (repo not initialized)");
    folder = *repoDirectory_;
  }
  // Two concurrent misses for one voice both fetch and load; the later store replaces the earlier,
  // and callers keep the pack they were given.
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
  // Exact count: true only with every stage loaded and a vocabulary.
  return models_.size() == 7 && vocab_.has_value();
}

void KokoroAneModelStore::cleanup() {
  std::lock_guard lock(mutex_);
  models_.clear();
  voicePacks_.clear();
  vocab_.reset();
  repoDirectory_.reset();
  // mandarinCustomLexicon_ is kept, so a rebuilt pipeline picks it up again.
  mandarinG2P_.reset();
}

std::shared_ptr<const MandarinG2P> KokoroAneModelStore::mandarinG2PPipeline(std::stop_token stop) {
  namespace C = KokoroAneConstants;
  Path folder;
  {
    std::lock_guard lock(mutex_);
    if (mandarinG2P_) return mandarinG2P_;
    // The variant check comes first, so a non-Mandarin store fails this way even before loading.
    if (variant_ != KokoroAneVariant::mandarin)
      throw KokoroAneError::inputProcessingFailed("Mandarin G2P requested on a non-mandarin store");
    if (!repoDirectory_) throw KokoroAneError::modelNotLoaded("Mandarin G2P (repo not initialized)");
    folder = *repoDirectory_;
  }
  // Dictionary downloads and parsing are required: their errors propagate.
  const Path dictFolder = KokoroAneResourceDownloader::ensureMandarinG2P(folder, {}, stop);
  MandarinPinyinDict dict = MandarinPinyinDict::load(dictFolder / std::string(C::g2pPinyinSingleFile),
                                                     dictFolder / std::string(C::g2pPinyinPhrasesFile));
  std::optional<MandarinJiebaHmm> hmm;
  // Segmentation tables are optional: absent files or a parse error leave hmm empty, but
  // cancellation is rethrown rather than treated as a parse failure.
  if (auto hmmFolder = KokoroAneResourceDownloader::ensureMandarinJiebaHmm(folder, stop)) {
    try {
      hmm.emplace(MandarinJiebaHmmTables::load(*hmmFolder));
      storeLogger().info("Loaded jieba HMM tables (emit chars=" + std::to_string(hmm->tables().emit.size()) + ")");
    } catch (const platform::CancellationError&) {
      throw;
    } catch (const std::exception& e) {
      storeLogger().warning("Jieba HMM tables failed to parse (" + platform::messageOf(e) +
                            "); HMM segmentation disabled.");
      hmm.reset();
    }
  }
  // A null result means the pipeline runs from the dictionary alone.
  auto g2pw = loadG2pwIfAvailable(folder, stop);
  auto pipeline = std::make_shared<MandarinG2P>(std::move(dict), std::move(hmm), std::move(g2pw));
  // Built before locking so the lock is not held while logging; overlapping first calls both
  // build, and the later one is stored.
  const std::string summary = "Loaded Mandarin G2P (phrases=" + std::to_string(pipeline->dict().phrases.size()) +
                              ", singles=" + std::to_string(pipeline->dict().singles.size()) +
                              ", jieba=" + (pipeline->hasJiebaHmm() ? "true" : "false") +
                              ", g2pw=" + (pipeline->hasG2pw() ? "on" : "off") + ")";
  {
    // The lexicon current when the pipeline is stored, so a lexicon set
    // while it was being built is not lost.
    std::lock_guard lock(mutex_);
    pipeline->setCustomLexicon(mandarinCustomLexicon_);
    mandarinG2P_ = pipeline;
  }
  storeLogger().info(summary);
  return pipeline;
}

void KokoroAneModelStore::setMandarinCustomLexicon(MandarinCustomLexicon lexicon) {
  std::lock_guard lock(mutex_);
  // Without a pipeline only the stored lexicon changes; mandarinG2PPipeline applies it when
  // building.
  if (mandarinG2P_) {
    auto updated = std::make_shared<MandarinG2P>(*mandarinG2P_);
    updated->setCustomLexicon(lexicon);
    mandarinG2P_ = std::move(updated);
  }
  mandarinCustomLexicon_ = std::move(lexicon);
}

std::shared_ptr<MandarinG2pwModel> KokoroAneModelStore::loadG2pwIfAvailable(const Path& repoDirectory,
                                                                            std::stop_token stop) {
  namespace C = KokoroAneConstants;
  const auto folder = KokoroAneResourceDownloader::ensureMandarinG2pw(repoDirectory, stop);
  // Only the asset fetch can pass cancellation out; once in the try, any failure gives null and an
  // info log.
  if (!folder) return nullptr;
  try {
    auto tokenizer = MandarinBertTokenizer::load(*folder / std::string(C::g2pwVocabFile));
    auto catalog = MandarinPolyphoneCatalog::load(*folder / std::string(C::g2pwPolyphonicCharsFile));
    platform::ml::ModelConfiguration configuration;
    // The polyphone model is small: CPU and Neural Engine whatever the
    // stages use.
    configuration.computeUnits = platform::ml::ComputeUnits::cpuAndNeuralEngine;
    auto model = platform::ml::Model::load(*folder / std::string(C::g2pwModelBundle), configuration);
    return std::make_shared<MandarinG2pwModel>(std::move(model), std::move(tokenizer), std::move(catalog), 512);
  } catch (const std::exception& e) {
    storeLogger().info("g2pW load failed (" + platform::messageOf(e) +
                       ") \u2014 Mandarin G2P will run dict-only");
    return nullptr;
  }
}

std::optional<KokoroAneModelStore::Path> KokoroAneModelStore::repoDirectory() const {
  std::lock_guard lock(mutex_);
  return repoDirectory_;
}

}  // namespace sonavek
