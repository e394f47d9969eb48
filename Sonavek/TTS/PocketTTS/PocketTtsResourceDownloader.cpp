/*
 * Decides where PocketTTS files live on disk and downloads them from the hub repository when they
 * are missing: a language pack, the shared Mimi encoder, and single voice prompt files.
 * `ensureModels` checks the placement's required bundles. If all are present, it only backfills
 * one constants file; otherwise it downloads the language subdirectory through the skip filter,
 * deletes the unused flowlm variant and checks for the stateful bundle. `ensureVoice` sanitises
 * the voice name, fetches its file if absent, and hands loading to the constants loader.
 */
#include "Sonavek/TTS/PocketTTS/PocketTtsResourceDownloader.hpp"

#include "Platform/Core/Files.hpp"
#include "Platform/Text/Text.hpp"
#include "Sonavek/Shared/Catalogue/ModelNames.hpp"
#include "Sonavek/Shared/Download/AssetDownloader.hpp"
#include "Sonavek/Shared/Download/HFClient.hpp"
#include "Sonavek/Shared/Download/ModelRegistry.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsConstantsLoader.hpp"
#include "Sonavek/TTS/Shared/TtsCacheDirectory.hpp"

namespace sonavek::PocketTtsResourceDownloader {

namespace {
namespace pocketres {

namespace fs = std::filesystem;

const AppLogger& logger() {
  static const AppLogger log("PocketTtsResourceDownloader");
  return log;
}

// Filesystem errors count as absent.
bool present(const Path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// An existing folder is not an error; any other failure is thrown as a SystemError for that path.
void createFolder(const Path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw platform::SystemError::fromErrno(ec.value(), folder.string(), false);
}

std::string_view precisionName(PocketTtsPrecision precision) {
  return precision == PocketTtsPrecision::fp16 ? "fp16" : "int8";
}

// Keeps underscores and Unicode letters and digits and drops everything else, so "my voice-1"
// becomes "myvoice1".
std::string sanitizedVoiceName(std::string_view voice) {
  std::u32string kept;
  for (char32_t c : platform::text::decode(voice)) {
    if (c == U'_' || platform::text::isLetter(c) || platform::text::isNumber(c)) kept.push_back(c);
  }
  return platform::text::encode(kept);
}

// One GET of a file of the repository on the hub session, written atomically;
// the byte count.
std::size_t fetchSingleFile(const std::string& hubPath, const std::string& label, const Path& destination,
                            std::stop_token stop) {
  // The URL is resolved through the model registry for this repository plus the path inside it.
  const auto url = ModelRegistry::resolveModel(remotePath(Repo::pocketTts), hubPath);
  logger().debug("Fetching " + label + " from " + url.string());
  const auto bytes = AssetDownloader::fetchData(url, label, HFClient::session(), logger(), stop);
  platform::files::writeAtomically(destination, bytes.data(), bytes.size());
  return bytes.size();
}

// Cached packs may lack this file, so it is fetched only when absent and written into
// constants_bin.
void ensureBosBeforeVoice(PocketTtsLanguage language, const Path& languageRoot, std::stop_token stop) {
  const Path folder = languageRoot / std::string(ModelNames::PocketTTS::constantsBinDir);
  const Path file = folder / "bos_before_voice.bin";
  if (present(file)) return;
  createFolder(folder);
  const std::string raw(rawValue(language));
  logger().info("Backfilling bos_before_voice.bin for cached " + raw + " pack...");
  const std::size_t size =
      fetchSingleFile("v2.1/" + raw + "/constants_bin/bos_before_voice.bin", "bos_before_voice.bin (" + raw + ")", file, stop);
  logger().info("Wrote bos_before_voice.bin (" + std::to_string(size) + " bytes)");
}

// Keeping int8 removes the `flowlmStepFile` bundle, and keeping fp16 removes the V2 bundle. A
// failed removal is only logged.
void removeUnusedFlowlmVariant(const Path& languageRoot, PocketTtsPrecision keeping) {
  const std::string name(keeping == PocketTtsPrecision::int8 ? ModelNames::PocketTTS::flowlmStepFile
                                                             : ModelNames::PocketTTS::flowlmStepV2File);
  const Path bundle = languageRoot / name;
  if (!present(bundle)) return;
  std::error_code ec;
  fs::remove_all(bundle, ec);
  if (ec) {
    logger().warning("Failed to remove unused PocketTTS variant " + name + ": " + ec.message());
    return;
  }
  logger().info("Removed unused PocketTTS variant on disk: " + name);
}

}  // namespace pocketres
}  // namespace

// Uses the given directory or else the shared TTS cache, then the models subdirectory and the
// repository's folder name.
Path repositoryFolder(const std::optional<Path>& directory) {
  const Path root = directory ? *directory : TtsCacheDirectory::ensure();
  return root / std::string(PocketTtsConstants::defaultModelsSubdirectory) / folderName(Repo::pocketTts);
}

// Skips .DS_Store, verify.wav, anything inside or named .mlpackage, and any path with a component
// exactly "constants". For example, "en/constants/a.npy" is skipped, but "en/constants_bin/a.bin"
// is kept.
bool shouldSkipAsset(std::string_view repositoryPath) {
  const std::string path(repositoryPath);
  const auto slash = path.find_last_of('/');
  const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  if (last == ".DS_Store" || last == "verify.wav") return true;
  if (last.ends_with(".mlpackage") || path.find(".mlpackage/") != std::string::npos) return true;
  std::size_t start = 0;
  // Walks the slash-separated components. With `<=`, the empty component after a trailing slash is
  // still checked.
  while (start <= path.size()) {
    const auto end = path.find('/', start);
    const std::string component = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (component == "constants") return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

Path ensureModels(PocketTtsLanguage language, const std::optional<Path>& directory, PocketTtsPrecision precision,
                  PocketTtsModelPlacement placement, const ModelHub::ProgressHandler& progressHandler,
                  std::stop_token stop) {
  const Path repository = repositoryFolder(directory);
  const std::string subdirectory = repoSubdirectory(language);
  const Path languageRoot = repository / subdirectory;
  const std::string raw(rawValue(language));
  const std::string precisionText(pocketres::precisionName(precision));
  // The first missing entry ends the scan and forces a full download.
  bool complete = true;
  for (const auto& entry : ModelNames::PocketTTS::requiredModels(precision, placement)) {
    if (!pocketres::present(languageRoot / entry)) {
      complete = false;
      break;
    }
  }
  if (complete) {
    pocketres::logger().info("PocketTTS " + raw + " (" + precisionText + ") models found in cache");
    // A failed backfill does not fail a cached pack, but a cancellation still propagates.
    try {
      pocketres::ensureBosBeforeVoice(language, languageRoot, stop);
    } catch (const platform::CancellationError&) {
      throw;
    } catch (const std::exception& e) {
      pocketres::logger().warning("Failed to backfill bos_before_voice.bin for " + raw + ": " +
                                  platform::describeException(e) +
                                  ". Cloned-voice v1 prefill will fail until this file is available; shipped snapshot "
                                  "voices are unaffected.");
    }
    return languageRoot;
  }
  pocketres::logger().info("Downloading PocketTTS " + raw + " (" + precisionText + ") language pack from HuggingFace (" +
                           subdirectory + ")...");
  // Downloads the whole language subdirectory into the repository folder, filtered by
  // `shouldSkipAsset`.
  ModelHub::downloadSubdirectory(Repo::pocketTts, subdirectory, repository, progressHandler, shouldSkipAsset, stop);
  // Pruning runs only after a download, never on a cache hit.
  pocketres::removeUnusedFlowlmVariant(languageRoot, precision);
  // The stateful bundle is not part of the published pack, so its presence is checked only after
  // the download.
  if (placement == PocketTtsModelPlacement::aneState) {
    const Path state = languageRoot / std::string(ModelNames::PocketTTS::pocketStateFile);
    if (!pocketres::present(state)) {
      throw PocketTTSError::modelNotFound(
          "pocket_state.mlmodelc is required for the `.aneState` placement but is not published upstream. Install the "
          "Trial 23 multifunction artifact (tamsor bench_pipeline_mlstate, pocket_flowlm_mf_state.mlmodelc) at " +
          state.string() + ".");
    }
  }
  return languageRoot;
}

// The encoder sits at the repository level and is shared across languages. It is downloaded with
// no progress handler or skip filter, and then checked for on disk.
Path ensureMimiEncoder(const std::optional<Path>& directory, std::stop_token stop) {
  const Path repository = repositoryFolder(directory);
  const std::string name(ModelNames::PocketTTS::mimiEncoderFile);
  const Path bundle = repository / name;
  if (pocketres::present(bundle)) {
    pocketres::logger().info("Mimi encoder found in cache");
    return bundle;
  }
  pocketres::createFolder(repository);
  pocketres::logger().info("Downloading Mimi encoder for voice cloning...");
  ModelHub::downloadSubdirectory(Repo::pocketTts, name, repository, {}, {}, stop);
  if (!pocketres::present(bundle)) throw PocketTTSError::downloadFailed("Failed to download Mimi encoder model");
  return bundle;
}

PocketTtsVoiceData ensureVoice(std::string_view voice, PocketTtsLanguage language, const Path& languageRoot,
                               std::stop_token stop) {
  const std::string kept = pocketres::sanitizedVoiceName(voice);
  // A name with no letters, digits or underscores, such as "!!!", is rejected before any path is
  // built.
  if (kept.empty()) throw PocketTTSError::processingFailed("Invalid voice name: " + std::string(voice));
  // The local and remote file names use the sanitised name, but the loader below receives the name
  // as passed.
  const Path file = languageRoot / std::string(ModelNames::PocketTTS::constantsBinDir) / (kept + ".safetensors");
  if (!pocketres::present(file)) {
    const std::string raw(rawValue(language));
    const std::string remote = "v2.1/" + raw + "/constants_bin/" + kept + ".safetensors";
    pocketres::logger().info("Downloading voice '" + kept + "' for " + raw + " from HuggingFace (" + remote + ")...");
    pocketres::createFolder(file.parent_path());
    const std::size_t size = pocketres::fetchSingleFile(remote, kept + " voice prompt (" + raw + ")", file, stop);
    // Integer division, so 1500 bytes logs as 1 KB.
    pocketres::logger().info("Downloaded voice '" + kept + "' (" + std::to_string(size / 1024) + " KB)");
  }
  return PocketTtsConstantsLoader::loadVoice(voice, languageRoot);
}

}  // namespace sonavek::PocketTtsResourceDownloader
