/*
 * Makes sure the files the Kokoro pipeline needs exist under a local models root, fetching what is
 * missing from the hub. Whole variant repositories and the shared G2P selection come through
 * ModelHub; voice packs and Mandarin assets come as single files through AssetDownloader and are
 * written atomically. A file counts as present if its path exists; size and content are never
 * checked. Required assets (variant models, voice packs, Mandarin dictionaries) throw on failure.
 * Optional ones (English lexicon, jieba tables, g2pW) log and return nullopt so callers can run
 * without them, but cancellation caught in those paths is rethrown.
 */
#include "Sonavek/TTS/KokoroAne/Assets/KokoroAneResourceDownloader.hpp"

#include "Platform/Core/Files.hpp"
#include "Platform/Text/Text.hpp"
#include "Sonavek/Shared/Catalogue/ModelNames.hpp"
#include "Sonavek/Shared/Download/AssetDownloader.hpp"
#include "Sonavek/Shared/Download/HFClient.hpp"
#include "Sonavek/Shared/Download/ModelRegistry.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"
#include "Sonavek/TTS/KokoroAne/KokoroAneConstants.hpp"
#include "Sonavek/TTS/KokoroAne/KokoroAneError.hpp"
#include "Sonavek/TTS/KokoroAne/Pipeline/KokoroAneStage.hpp"
#include "Sonavek/TTS/Shared/TtsCacheDirectory.hpp"

#include <vector>

namespace sonavek::KokoroAneResourceDownloader {

namespace fs = std::filesystem;
namespace C = KokoroAneConstants;

namespace {

const AppLogger& downloaderLogger() {
  static const AppLogger logger("KokoroAneResourceDownloader");
  return logger;
}

// A filesystem error counts as absent.
bool present(const Path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// An explicit directory is used as given; otherwise the synthesis cache's models subfolder is
// created or reused.
Path modelsRoot(const std::optional<Path>& directory) {
  if (directory) return *directory;
  return TtsCacheDirectory::ensure() / std::string(modelsSubdirectory);
}

void createFolder(const Path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  // An existing folder is not an error; only a failed creation throws, with the folder in the
  // message.
  if (ec) throw platform::SystemError::fromErrno(ec.value(), folder.string(), false);
}

// Rounded down: 1500 bytes shows as "1".
std::string kilobytes(size_t bytes) { return std::to_string(bytes / 1024); }

/// Fetches one file of the Kokoro repository and writes it atomically;
/// returns its size in bytes.
size_t fetchSingleFile(const std::string& hubPath, const std::string& label, const Path& destination,
                       std::stop_token stop) {
  // Always the G2P repository, whatever the variant.
  const auto url = ModelRegistry::resolveModel(C::g2pRemoteRepo, hubPath);
  const auto bytes = AssetDownloader::fetchData(url, label, HFClient::session(), downloaderLogger(), stop);
  platform::files::writeAtomically(destination, bytes.data(), bytes.size());
  return bytes.size();
}

std::vector<std::string> requiredFiles(KokoroAneVariant variant) {
  std::vector<std::string> files;
  // The variant's voice pack (and for Mandarin the polyphone bundle) counts as required too, so
  // one missing file triggers a full repository download.
  for (auto stage : allKokoroAneStages()) files.emplace_back(bundleName(stage));
  files.emplace_back("vocab.json");
  switch (variant) {
    case KokoroAneVariant::english: files.emplace_back("af_heart.bin"); break;
    case KokoroAneVariant::mandarin:
      files.emplace_back("voices/zf_001.bin");
      files.emplace_back("g2pw/g2pw.mlmodelc");
      break;
    case KokoroAneVariant::japanese: files.emplace_back("voices/jf_alpha.bin"); break;
  }
  return files;
}

/// Letters, marks, numbers and "_" of `voice`: nothing that could leave the
/// model folder or name another file.
std::string sanitizedVoiceName(std::string_view voice) {
  // "../af_heart" keeps "af_heart" and "af heart" keeps "afheart": dots, slashes and spaces are
  // all dropped.
  std::u32string kept;
  for (char32_t c : platform::text::decode(voice)) {
    if (c == U'_' || platform::text::isLetter(c) || platform::text::isMark(c) || platform::text::isNumber(c))
      kept.push_back(c);
  }
  return platform::text::encode(kept);
}

}  // namespace

Path ensureModels(KokoroAneVariant variant, const std::optional<Path>& directory,
                  const ProgressHandler& progressHandler, std::stop_token stop) {
  const Path root = modelsRoot(directory);
  const Path folder = root / folderName(repo(variant));
  bool complete = true;
  // Stops at the first missing file; any gap means downloading.
  for (const auto& file : requiredFiles(variant)) {
    if (!present(folder / file)) {
      complete = false;
      break;
    }
  }
  const std::string raw(rawValue(variant));
  if (complete) {
    downloaderLogger().info("tollimer Kokoro models (" + raw + ") found in cache at " + folder.string());
    return folder;
  }
  downloaderLogger().info("Downloading tollimer Kokoro models (" + raw + ") from HuggingFace...");
  // The whole variant repository goes into root, and the folder path is returned without checking
  // the files again.
  ModelHub::download(repo(variant), root, std::nullopt, {}, progressHandler, std::nullopt, stop);
  return folder;
}

Path ensureVoicePack(std::string_view voice, const Path& repoDirectory, KokoroAneVariant variant,
                     std::stop_token stop) {
  const std::string kept = sanitizedVoiceName(voice);
  // A name with nothing left, such as "../", fails before any file access.
  if (kept.empty()) throw KokoroAneError::downloadFailed("Invalid voice name: " + std::string(voice));
  const std::string fileName = (useVoicesSubdir(variant) ? "voices/" : "") + kept + ".bin";
  const Path destination = repoDirectory / fileName;
  // An existing file is returned as it is, however it got there.
  if (present(destination)) return destination;
  createFolder(destination.parent_path());
  const std::string raw(rawValue(variant));
  downloaderLogger().info("Downloading voice pack '" + kept + "' (" + raw + ") from HuggingFace...");
  const std::string hubPath = subPath(repo(variant)).value_or("") + "/" + fileName;
  const auto url = ModelRegistry::resolveModel(remotePath(repo(variant)), hubPath);
  const auto bytes = AssetDownloader::fetchData(url, kept + " voice pack", HFClient::session(), downloaderLogger(), stop);
  platform::files::writeAtomically(destination, bytes.data(), bytes.size());
  downloaderLogger().info("Downloaded voice pack '" + kept + "' (" + kilobytes(bytes.size()) + " KB)");
  return destination;
}

std::optional<Path> ensureEnglishLexicon(const std::optional<Path>& directory, std::stop_token stop) {
  try {
    // Any failure other than cancellation, including folder creation, gives nullopt and a warning,
    // so English can run without the lexicon.
    const Path folder = modelsRoot(directory) / folderName(Repo::kokoro);
    createFolder(folder);
    const std::string file = "us_lexicon_cache.json";
    if (present(folder / file)) return folder;
    const auto url = ModelRegistry::resolveModel(C::g2pRemoteRepo, file);
    AssetDownloader::Descriptor descriptor{file, url, folder / file, true,
                                           AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter())};
    AssetDownloader::ensure(descriptor, HFClient::session(), downloaderLogger(), stop);
    return folder;
  } catch (const platform::CancellationError&) {
    throw;
  } catch (const std::exception& e) {
    downloaderLogger().warning("English lexicon cache unavailable (" + platform::messageOf(e) +
                               ") \u2014 falling back to BART G2P only");
    return std::nullopt;
  }
}

void ensureG2PAssets(const std::optional<Path>& directory, const ProgressHandler& progressHandler,
                     std::stop_token stop) {
  const Path root = modelsRoot(directory);
  const Path folder = root / folderName(Repo::kokoro);
  bool complete = true;
  // Only the kokoro folder's required G2P models are checked; a gap downloads the "g2p-only"
  // selection into the same root.
  for (const auto& name : ModelNames::G2P::requiredModels()) {
    if (!present(folder / name)) {
      complete = false;
      break;
    }
  }
  if (complete) return;
  downloaderLogger().info("Downloading shared kokoro G2P assets from HuggingFace...");
  ModelHub::download(Repo::kokoro, root, std::string("g2p-only"), {}, progressHandler, std::nullopt, stop);
}

Path ensureMandarinG2P(const Path& repoDirectory, const ProgressHandler&, std::stop_token stop) {
  const Path folder = repoDirectory / std::string(C::g2pSubdir);
  if (!present(folder)) createFolder(folder);
  // Each dictionary is fetched only when missing, phrases first; a failure throws, so the
  // dictionary is required and a file fetched earlier stays for the next call.
  for (std::string_view name : {C::g2pPinyinPhrasesFile, C::g2pPinyinSingleFile}) {
    const std::string file(name);
    if (present(folder / file)) continue;
    downloaderLogger().info("Downloading Mandarin G2P asset '" + file + "' from " + std::string(C::g2pRemoteRepo) +
                            "/ANE-zh/assets/...");
    const size_t size = fetchSingleFile(std::string(C::g2pRemoteSubdir) + "/" + file, "Mandarin G2P asset " + file,
                                        folder / file, stop);
    downloaderLogger().info("Cached " + file + " (" + kilobytes(size) + " KB)");
  }
  return folder;
}

std::optional<Path> ensureMandarinJiebaHmm(const Path& repoDirectory, std::stop_token stop) {
  const Path folder = repoDirectory / std::string(C::g2pSubdir);
  if (!present(folder)) {
    try {
      createFolder(folder);
    } catch (const std::exception& e) {
      downloaderLogger().warning("Could not create jieba HMM cache dir: " + platform::messageOf(e));
      return std::nullopt;
    }
  }
  // A failure stops at that file and gives nullopt while keeping the files already cached, so a
  // later call fetches only the rest.
  for (std::string_view name : {C::jiebaHmmStartFile, C::jiebaHmmTransFile, C::jiebaHmmEmitFile}) {
    const std::string file(name);
    if (present(folder / file)) continue;
    try {
      downloaderLogger().info("Downloading jieba HMM asset '" + file + "' from " + std::string(C::g2pRemoteRepo) +
                              "/ANE-zh/assets/...");
      const size_t size = fetchSingleFile(std::string(C::g2pRemoteSubdir) + "/" + file, "jieba HMM asset " + file,
                                          folder / file, stop);
      downloaderLogger().info("Cached " + file + " (" + kilobytes(size) + " KB)");
    } catch (const platform::CancellationError&) {
      throw;
    } catch (const std::exception& e) {
      downloaderLogger().warning("Jieba HMM asset '" + file + "' unavailable (" + platform::messageOf(e) +
                                 "); HMM segmentation disabled.");
      return std::nullopt;
    }
  }
  return folder;
}

std::optional<Path> ensureMandarinG2pw(const Path& repoDirectory, std::stop_token stop) {
  const Path folder = repoDirectory / std::string(C::g2pwSubdir);
  if (!present(folder)) {
    try {
      createFolder(folder);
    } catch (const std::exception& e) {
      downloaderLogger().info("g2pW assets unavailable (could not create cache dir: " + platform::messageOf(e) + ")");
      return std::nullopt;
    }
  }
  // Only the vocabulary and the polyphonic character list are fetched here.
  for (std::string_view name : {C::g2pwVocabFile, C::g2pwPolyphonicCharsFile}) {
    const std::string file(name);
    if (present(folder / file)) continue;
    try {
      const size_t size = fetchSingleFile(std::string(C::g2pwRemoteSubdir) + "/" + file,
                                          "Mandarin g2pW asset " + file, folder / file, stop);
      downloaderLogger().info("Cached " + file + " (" + kilobytes(size) + " KB)");
    } catch (const platform::CancellationError&) {
      throw;
    } catch (const std::exception& e) {
      downloaderLogger().info("g2pW asset '" + file + "' unavailable (" + platform::messageOf(e) +
                              ") \u2014 Mandarin G2P will run dict-only");
      return std::nullopt;
    }
  }
  const Path bundle = folder / std::string(C::g2pwModelBundle);
  // The model bundle is only checked, never fetched: without it, the two files above are cached
  // but the function still returns nullopt.
  if (!present(bundle)) {
    downloaderLogger().info("g2pW CoreML bundle missing at " + bundle.string() +
                            " \u2014 Mandarin G2P will run dict-only");
    return std::nullopt;
  }
  return folder;
}

}  // namespace sonavek::KokoroAneResourceDownloader
