/*
 * Finds the Supertonic-3 cache folder and fetches files from the model hub only when a needed one
 * is absent. All paths start from the same root: the caller's directory when given, else the
 * default cache root under the synthesis cache directory. ensureModels checks the variant's whole
 * required-file list before it downloads the repository into that root. downloadVoiceStyle fetches
 * just one voice file from the "voice_styles" subdirectory into the model folder, then checks that
 * the file arrived. Download failures of both kinds surface as Supertonic3Error downloadFailed.
 */
#include "Sonavek/TTS/Supertonic3/Supertonic3ResourceDownloader.hpp"

#include "Platform/Core/Error.hpp"
#include "Sonavek/Shared/Catalogue/ModelNames.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"
#include "Sonavek/TTS/Shared/TtsCacheDirectory.hpp"
#include "Sonavek/TTS/Supertonic3/Supertonic3Error.hpp"

namespace sonavek::Supertonic3ResourceDownloader {

namespace {
namespace st3res {

namespace fs = std::filesystem;

const AppLogger& logger() {
  static const AppLogger log("Supertonic3ResourceDownloader");
  return log;
}

// An error during the check, such as a permission failure, counts as "absent" rather than
// throwing, so the caller goes on to a download attempt.
bool present(const Path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

Path root(const std::optional<Path>& directory) { return directory ? *directory : defaultCacheRoot(); }

}  // namespace st3res
}  // namespace

Path defaultCacheRoot() {
  const Path models = TtsCacheDirectory::ensure() / "Models";
  // The folder is created only when missing, and a creation failure is thrown as a system error
  // that carries the path.
  if (!st3res::present(models)) {
    std::error_code ec;
    std::filesystem::create_directories(models, ec);
    if (ec) throw platform::SystemError::fromErrno(ec.value(), models.string(), false);
  }
  return models;
}

Path modelFolder(const std::optional<Path>& directory) {
  return st3res::root(directory) / folderName(Repo::supertonic3);
}

Path ensureModels(const std::optional<Path>& directory, const std::optional<std::string>& veVariant,
                  const ModelHub::ProgressHandler& progressHandler) {
  const Path rootFolder = st3res::root(directory);
  const Path folder = rootFolder / folderName(Repo::supertonic3);
  // With no variant, requiredFiles is asked with nullopt; the string is passed as a view that
  // lives only for this call.
  const auto required = veVariant ? ModelNames::Supertonic3::requiredFiles(std::string_view(*veVariant))
                                  : ModelNames::Supertonic3::requiredFiles(std::nullopt);
  // One missing file is enough to start a download of everything, so the scan stops at the first
  // gap.
  bool complete = true;
  for (const auto& name : required) {
    if (!st3res::present(folder / name)) {
      complete = false;
      break;
    }
  }
  if (complete) {
    st3res::logger().info("Supertonic-3 assets found in cache at " + folder.string());
    return folder;
  }
  st3res::logger().info("Downloading Supertonic-3 CoreML assets from HuggingFace\u2026");
  try {
    // The hub is given the root, while folder is returned without checking the files again.
    ModelHub::download(Repo::supertonic3, rootFolder, veVariant, {}, progressHandler, std::nullopt);
  } catch (const std::exception& e) {
    throw Supertonic3Error::downloadFailed(platform::messageOf(e));
  }
  return folder;
}

Path downloadVoiceStyle(Supertonic3Voice voice, const std::optional<Path>& directory,
                        const ModelHub::ProgressHandler& progressHandler) {
  const Path folder = modelFolder(directory);
  const std::string relative = fileName(voice);
  const std::string raw(rawValue(voice));
  const Path file = folder / relative;
  if (st3res::present(file)) {
    st3res::logger().info("Supertonic-3 voice " + raw + " found in cache");
    return file;
  }
  st3res::logger().info("Downloading Supertonic-3 voice " + raw + " from HuggingFace\u2026");
  try {
    // The predicate is false only for this voice's relative file name, and true for every other
    // path in the subdirectory.
    ModelHub::downloadSubdirectory(Repo::supertonic3, "voice_styles", folder, progressHandler,
                                   [relative](const std::string& path) { return path != relative; });
  } catch (const std::exception& e) {
    throw Supertonic3Error::downloadFailed("voice " + raw + ": " + platform::messageOf(e));
  }
  // A download that returns normally but leaves no file is still reported as a failure.
  if (!st3res::present(file)) throw Supertonic3Error::downloadFailed("voice " + raw + " missing after download");
  return file;
}

Supertonic3VoiceStyle loadVoiceStyle(Supertonic3Voice voice, const std::optional<Path>& directory,
                                     const ModelHub::ProgressHandler& progressHandler) {
  return Supertonic3VoiceStyle::load(downloadVoiceStyle(voice, directory, progressHandler));
}

}  // namespace sonavek::Supertonic3ResourceDownloader
