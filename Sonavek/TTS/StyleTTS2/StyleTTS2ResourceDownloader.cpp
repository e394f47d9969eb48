/*
 * Makes the StyleTTS2 and Kokoro files exist on disk, downloading only when something is missing.
 * Each function resolves a models root (the given directory, or the cache's "Models" folder,
 * created on demand) and tests for the expected names. Default models and G2P assets are fetched
 * as whole-repository downloads when any file is absent. Buckets fetch each missing subdirectory,
 * and the lexicon fetches one file. Cancellation is rethrown unchanged, and every other exception
 * becomes `downloadFailed` carrying `st2Describe`'s text.
 */
#include "Sonavek/TTS/StyleTTS2/StyleTTS2ResourceDownloader.hpp"

#include "Sonavek/Shared/Catalogue/ModelNames.hpp"
#include "Sonavek/Shared/Catalogue/Repo.hpp"
#include "Sonavek/Shared/Download/AssetDownloader.hpp"
#include "Sonavek/Shared/Download/HFClient.hpp"
#include "Sonavek/Shared/Download/ModelRegistry.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"
#include "Sonavek/TTS/Shared/TtsCacheDirectory.hpp"
#include "Sonavek/TTS/StyleTTS2/StyleTTS2Error.hpp"

namespace sonavek::StyleTTS2ResourceDownloader {

namespace fs = std::filesystem;

namespace {

const AppLogger& st2DownloaderLogger() {
  static const AppLogger logger("StyleTTS2ResourceDownloader");
  return logger;
}

// Uses the error_code overload, so a path that cannot be checked reads as absent instead of
// throwing.
bool st2Present(const Path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// An already existing folder is not an error for create_directories. A real failure becomes a
// SystemError naming the folder.
void st2CreateFolder(const Path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw platform::SystemError::fromErrno(ec.value(), folder.string(), false);
}

Path st2DefaultCacheRoot() {
  const Path root = TtsCacheDirectory::ensure() / "Models";
  if (!st2Present(root)) st2CreateFolder(root);
  return root;
}

/// The default textual form of an error: the diagnostic form of ours, the
/// message of any other.
std::string st2Describe(const std::exception& e) {
  if (const auto* error = dynamic_cast<const platform::Error*>(&e)) return error->description();
  return platform::messageOf(e);
}

}  // namespace

// The first missing required model stops the scan and triggers a download of the whole repository
// into `root`. The same `target` path is returned whether the files were found or downloaded.
Path ensureDefaultModels(const std::optional<Path>& directory, const ProgressHandler& progressHandler,
                         std::stop_token stop) {
  const Path root = directory ? *directory : st2DefaultCacheRoot();
  const Path target = root / folderName(Repo::styletts2);
  bool complete = true;
  for (const auto& name : ModelNames::StyleTTS2::requiredModels()) {
    if (!st2Present(target / name)) {
      complete = false;
      break;
    }
  }
  if (complete) {
    st2DownloaderLogger().info("StyleTTS2 default models found in cache at " + target.string());
    return target;
  }
  st2DownloaderLogger().info("Downloading StyleTTS2 LibriTTS models (iteration_3) from HuggingFace\u2026");
  try {
    ModelHub::download(Repo::styletts2, root, std::nullopt, {}, progressHandler, std::nullopt, stop);
  } catch (const platform::CancellationError&) {
    throw;
  } catch (const std::exception& e) {
    throw StyleTTS2Error::downloadFailed(st2Describe(e));
  }
  return target;
}

// A size with no bundle names throws `noBucketAvailable` before any file test. Bundles are fetched
// one subdirectory at a time; the first failure stops the rest, and bundles fetched before it stay
// on disk.
void ensureBucket(int t, const Path& folder, std::stop_token stop) {
  const auto names = ModelNames::StyleTTS2::bucketModels(t);
  if (names.empty()) throw StyleTTS2Error::noBucketAvailable(t);
  std::vector<std::string> missing;
  for (const auto& name : names)
    if (!st2Present(folder / name)) missing.push_back(name);
  if (missing.empty()) return;
  st2DownloaderLogger().info("Fetching StyleTTS2 bucket T=" + std::to_string(t) + " (" +
                             std::to_string(missing.size()) + " bundles)");
  for (const auto& name : missing) {
    try {
      ModelHub::downloadSubdirectory(Repo::styletts2, name, folder, {}, {}, stop);
    } catch (const platform::CancellationError&) {
      throw;
    } catch (const std::exception& e) {
      throw StyleTTS2Error::downloadFailed("bucket T=" + std::to_string(t) + " bundle " + name + " \u2014 " +
                                           st2Describe(e));
    }
  }
}

// Follows the same all-or-nothing pattern as the defaults, but in the Kokoro folder with the
// "g2p-only" variant requested. Nothing is returned.
void ensureG2PAssets(const std::optional<Path>& directory, const ProgressHandler& progressHandler,
                     std::stop_token stop) {
  const Path root = directory ? *directory : st2DefaultCacheRoot();
  const Path folder = root / folderName(Repo::kokoro);
  bool complete = true;
  for (const auto& name : ModelNames::G2P::requiredModels()) {
    if (!st2Present(folder / name)) {
      complete = false;
      break;
    }
  }
  if (complete) return;
  st2DownloaderLogger().info("Downloading kokoro G2P CoreML assets (g2p-only variant) from HuggingFace\u2026");
  try {
    ModelHub::download(Repo::kokoro, root, std::string("g2p-only"), {}, progressHandler, std::nullopt, stop);
  } catch (const platform::CancellationError&) {
    throw;
  } catch (const std::exception& e) {
    throw StyleTTS2Error::downloadFailed("kokoro G2P assets: " + st2Describe(e));
  }
}

// Delegates with no directory, so the default cache root is used.
Path ensureLexiconCache(std::stop_token stop) { return ensureLexiconCache(std::nullopt, stop); }

Path ensureLexiconCache(const std::optional<Path>& directory, std::stop_token stop) {
  const Path folder = (directory ? *directory : st2DefaultCacheRoot()) / folderName(Repo::kokoro);
  // The folder is created before the existence test so the downloader can write into it. A present
  // file returns before any network lookup.
  st2CreateFolder(folder);
  const std::string file = "us_lexicon_cache.json";
  if (st2Present(folder / file)) return folder;
  platform::net::Url address;
  try {
    // Resolving the address is separate from the transfer, so a lookup failure is reported as
    // `downloadFailed` before anything is written.
    address = ModelRegistry::resolveModel(remotePath(Repo::kokoro), file);
  } catch (const std::exception& e) {
    throw StyleTTS2Error::downloadFailed(file + ": " + st2Describe(e));
  }
  try {
    // The file is written straight to its final path through the default data writer over the
    // shared Hugging Face session.
    AssetDownloader::Descriptor descriptor{file, address, folder / file, true,
                                           AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter())};
    AssetDownloader::ensure(descriptor, HFClient::session(), st2DownloaderLogger(), stop);
  } catch (const platform::CancellationError&) {
    throw;
  } catch (const std::exception& e) {
    throw StyleTTS2Error::downloadFailed(file + ": " + st2Describe(e));
  }
  return folder;
}

}  // namespace sonavek::StyleTTS2ResourceDownloader
