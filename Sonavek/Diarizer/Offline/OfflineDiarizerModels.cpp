/*
 * Loads the offline diarizer's model set from the hub cache in two groups and reads the PLDA psi
 * vector from a JSON file beside them. `load` resolves the root and the compute units, then passes
 * each group to `loadOfflineGroup`, which calls the single-attempt loader once. Outside offline
 * mode and cancellation, a failure purges the repository folder and calls the loader again.
 * `takeOfflineModel` turns each absent or null entry into a named error. The single-attempt loader
 * is either the hub's or a test override, held in a function-local static and read under a mutex
 * so a test can swap it while loads run.
 */
#include "Sonavek/Diarizer/Offline/OfflineDiarizerModels.hpp"

#include "Platform/Core/Error.hpp"
#include "Platform/Core/Json.hpp"
#include "Platform/Core/NumberText.hpp"
#include "Sonavek/Diarizer/Offline/OfflineDiarizationError.hpp"
#include "Sonavek/Shared/Catalogue/ModelNames.hpp"
#include "Sonavek/Shared/Catalogue/Repo.hpp"
#include "Sonavek/Shared/Download/FileDownloader.hpp"
#include "Sonavek/Shared/Download/ModelCache.hpp"
#include "Sonavek/Shared/Download/RetryPolicy.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"
#include "Sonavek/Shared/Logging/SystemInfo.hpp"
#include "Sonavek/Shared/ML/MLModelConfigurationUtils.hpp"

#include <array>
#include <bit>
#include <chrono>
#include <cstring>
#include <mutex>

#include <nlohmann/json.hpp>

namespace sonavek {

namespace {

// Variant tag passed on every load in this file, whether it goes to the override or to the hub.
const std::string kOfflineVariant = "offline";

// Guards only the override below, and is held just while it is copied, never during a load.
std::mutex& offlineHubLoaderLock() {
  static std::mutex m;
  return m;
}

// Empty by default; an empty function means the hub's own single-attempt loader is used.
OfflineDiarizerModels::HubLoader& offlineHubLoaderOverride() {
  static OfflineDiarizerModels::HubLoader loader;
  return loader;
}

// One attempt with no retry. It copies the current loader under the lock, so a concurrent
// `setHubLoaderForTesting` cannot change it mid-call, then calls the override if set, else
// `ModelHub::loadModelsOnce` with the same arguments.
ModelHub::LoadedModels loadOfflineGroupOnce(const std::vector<std::string>& names,
                                            const std::filesystem::path& directory,
                                            platform::ml::ComputeUnits units,
                                            const OfflineDiarizerModels::ProgressHandler& progressHandler) {
  OfflineDiarizerModels::HubLoader loader;
  {
    std::lock_guard lock(offlineHubLoaderLock());
    loader = offlineHubLoaderOverride();
  }
  if (loader) return loader(Repo::diarizer, names, directory, units, kOfflineVariant, progressHandler);
  return ModelHub::loadModelsOnce(Repo::diarizer, names, directory, units, kOfflineVariant, progressHandler, {});
}

// One group: a hub load with a single purge-and-retry.
ModelHub::LoadedModels loadOfflineGroup(const std::vector<std::string>& names, const std::filesystem::path& directory,
                                        platform::ml::ComputeUnits units,
                                        const OfflineDiarizerModels::ProgressHandler& progressHandler) {
  // Only the first attempt is caught. The retry after the purge runs outside the try block, so its
  // failure propagates unchanged.
  try {
    return loadOfflineGroupOnce(names, directory, units, progressHandler);
  } catch (const std::exception& e) {
    const AppLogger& hubLogger = FileDownloader::logger();
    const std::string description = platform::messageOf(e);
    // Offline mode and cancellation both rethrow the first error with the cache left in place;
    // only other failures reach the purge.
    if (ModelHub::offlineMode()) {
      hubLogger.warning("Offline mode: load failed and re-download blocked. " + description);
      throw;
    }
    if (RetryPolicy::isCancellation(e)) {
      hubLogger.info("Load cancelled; preserving model cache. " + description);
      throw;
    }
    hubLogger.warning("First load failed: " + description);
    hubLogger.info("Deleting cache and re-downloading\u2026");
    // Purges only the diarizer repository folder under `directory`, not the whole models root,
    // before the second attempt below.
    ModelCache::purgeCorruptedCache(directory / folderName(Repo::diarizer));
  }
  return loadOfflineGroupOnce(names, directory, units, progressHandler);
}

// `file` is the key in the hub's result map and `name` serves only the error, so an entry that is
// missing or holds a null pointer is reported under the model's name.
std::shared_ptr<platform::ml::Model> takeOfflineModel(const ModelHub::LoadedModels& loaded, std::string_view file,
                                                      std::string_view name) {
  const auto it = loaded.find(std::string(file));
  if (it == loaded.end() || !it->second) throw OfflineDiarizationError::modelNotLoaded(std::string(name));
  return it->second;
}

// Renders the compute units for the ready log line; a value outside the four listed cases falls
// through to ".unknown".
std::string offlineUnitsName(platform::ml::ComputeUnits units) {
  switch (units) {
    case platform::ml::ComputeUnits::cpuOnly:
      return ".cpuOnly";
    case platform::ml::ComputeUnits::cpuAndGPU:
      return ".cpuAndGPU";
    case platform::ml::ComputeUnits::all:
      return ".all";
    case platform::ml::ComputeUnits::cpuAndNeuralEngine:
      return ".cpuAndNeuralEngine";
  }
  return ".unknown";
}

// Standard Base64 that skips every character outside the alphabet (line
// breaks, padding). Absent when the letters left cannot be whole bytes.
std::optional<std::vector<uint8_t>> decodeLenientBase64(std::string_view text) {
  // Lookup table: -1 marks characters outside the alphabet, which the loop skips; every alphabet
  // character maps to its 6-bit value.
  std::array<int, 256> value{};
  value.fill(-1);
  const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alphabet.size(); ++i) value[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 3);
  // `bits` gathers up to four 6-bit letters (24 bits), then three bytes are flushed and it is
  // reset, so it never holds more than 24 bits.
  uint32_t bits = 0;
  int letters = 0;
  for (const char ch : text) {
    const int v = value[static_cast<unsigned char>(ch)];
    if (v < 0) continue;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    if (++letters == 4) {
      out.push_back(static_cast<uint8_t>(bits >> 16));
      out.push_back(static_cast<uint8_t>(bits >> 8));
      out.push_back(static_cast<uint8_t>(bits));
      bits = 0;
      letters = 0;
    }
  }
  // Two letters end in one byte, three in two; one alone holds no byte.
  if (letters == 1) return std::nullopt;
  // Two leftover letters carry 12 bits, whose top 8 form the byte (shift right by 4), with 4
  // padding bits. Three leftover letters carry 18 bits, which give two bytes (shifts of 10 and 2),
  // with 2 padding bits.
  if (letters == 2) out.push_back(static_cast<uint8_t>(bits >> 4));
  if (letters == 3) {
    out.push_back(static_cast<uint8_t>(bits >> 10));
    out.push_back(static_cast<uint8_t>(bits >> 2));
  }
  return out;
}

// Searches four places in order: the directory itself, the repository folder, and that folder name
// with "-coreml" or "-offline" appended. The first existing path wins even if it later fails to
// decode.
std::vector<double> readPldaPsi(const std::filesystem::path& directory) {
  const std::string folder = folderName(Repo::diarizer);
  const std::string file(ModelNames::OfflineDiarizer::pldaParameters);
  const std::filesystem::path candidates[] = {directory / file, directory / folder / file,
                                              directory / (folder + "-coreml") / file,
                                              directory / (folder + "-offline") / file};
  const std::filesystem::path* found = nullptr;
  for (const auto& candidate : candidates) {
    // An existence check that reports an error counts as not found instead of throwing.
    std::error_code ec;
    if (std::filesystem::exists(candidate, ec)) {
      found = &candidate;
      break;
    }
  }
  if (!found) throw OfflineDiarizationError::processingFailed("PLDA parameters file not found in " + directory.string());

  const platform::Json json = platform::json::parseFile(found->string());
  const auto decodeFailure = [] { return OfflineDiarizationError::processingFailed("Failed to decode PLDA psi parameters"); };
  // Each structural step (object, "tensors", "psi", string "data_base64") fails with the same
  // decode error, so the message does not say which level was wrong.
  if (!json.is_object()) throw decodeFailure();
  const auto tensors = json.find("tensors");
  if (tensors == json.end() || !tensors->is_object()) throw decodeFailure();
  const auto psi = tensors->find("psi");
  if (psi == tensors->end() || !psi->is_object()) throw decodeFailure();
  const auto data = psi->find("data_base64");
  if (data == psi->end() || !data->is_string()) throw decodeFailure();
  const auto bytes = decodeLenientBase64(data->get_ref<const std::string&>());
  if (!bytes) throw decodeFailure();
  // Fewer than four bytes cannot hold one float. Trailing bytes past a multiple of four are
  // dropped by the division below, e.g. 10 bytes give 2 values.
  if (bytes->size() < 4) throw OfflineDiarizationError::processingFailed("PLDA psi tensor is empty");

  std::vector<double> values(bytes->size() / 4);
  for (size_t i = 0; i < values.size(); ++i) {
    const uint8_t* p = bytes->data() + i * 4;
    // Bytes are read little-endian whatever the host order (p[0] lowest), then the 32 bits are
    // reinterpreted as a float and widened to double.
    const uint32_t bits = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                          static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
    values[i] = static_cast<double>(std::bit_cast<float>(bits));
  }
  return values;
}

}  // namespace

// Passes no configuration, so the shared helper's default models root is used.
std::filesystem::path OfflineDiarizerModels::defaultModelsDirectory() {
  return MLModelConfigurationUtils::defaultModelsDirectory(std::nullopt);
}

// Takes the same lock as the reader, so a swap never races with a load copying the loader; the new
// loader applies to attempts that start afterwards.
void OfflineDiarizerModels::setHubLoaderForTesting(HubLoader loader) {
  std::lock_guard lock(offlineHubLoaderLock());
  offlineHubLoaderOverride() = std::move(loader);
}

// Both model groups are loaded before the psi file is read, so a missing or undecodable psi file
// fails only after both loads succeeded. `compilationDuration` covers all three steps from `t0`.
OfflineDiarizerModels OfflineDiarizerModels::load(const std::optional<std::filesystem::path>& directory,
                                                  std::optional<platform::ml::ModelConfiguration> configuration,
                                                  const ProgressHandler& progressHandler) {
  namespace names = ModelNames::OfflineDiarizer;
  static const AppLogger logger("OfflineDiarizerModels");
  const std::filesystem::path root = directory ? *directory : defaultModelsDirectory();
  logger.info("Loading offline diarization models from " + root.string());
  const auto t0 = std::chrono::steady_clock::now();
  // Without a configuration every unit is allowed. The filter-bank group ignores this value and
  // always runs on the CPU.
  const platform::ml::ComputeUnits units =
      configuration ? configuration->computeUnits : platform::ml::ComputeUnits::all;

  OfflineDiarizerModels models;
  SystemInfo::logOnce(FileDownloader::logger());
  {
    // The result map is dropped at the closing brace; the models survive through the shared
    // pointers copied into `models`.
    const auto loaded = loadOfflineGroup(
        {std::string(names::segmentationFile), std::string(names::embeddingFile), std::string(names::pldaRhoFile)},
        root, units, progressHandler);
    models.segmentationModel = takeOfflineModel(loaded, names::segmentationFile, names::segmentation);
    models.embeddingModel = takeOfflineModel(loaded, names::embeddingFile, names::embedding);
    models.pldaRhoModel = takeOfflineModel(loaded, names::pldaRhoFile, names::pldaRho);
  }
  SystemInfo::logOnce(FileDownloader::logger());
  {
    // The filter bank always runs on the CPU.
    const auto loaded = loadOfflineGroup({std::string(names::fbankFile)}, root,
                                         platform::ml::ComputeUnits::cpuOnly, progressHandler);
    models.fbankModel = takeOfflineModel(loaded, names::fbankFile, names::fbank);
  }
  models.pldaPsi = readPldaPsi(root);
  models.compilationDuration = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The duration is logged with two decimals, e.g. 1.234 s shows as "1.23".
  logger.info("Offline diarization models ready (compile: " + platform::numtext::fixed(models.compilationDuration, 2) +
              "s, computeUnits: segmentation/embedding/plda=" + offlineUnitsName(units) + ", fbank=.cpuOnly)");
  return models;
}

}  // namespace sonavek
