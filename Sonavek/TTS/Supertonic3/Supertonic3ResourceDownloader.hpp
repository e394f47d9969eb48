#pragma once

// Makes the Supertonic-3 files present: the model folder with everything a
// vector-estimator variant needs (fetched from the model hub when anything
// is missing) and single voice-style files on demand. Keeps no state.

#include "Sonavek/Shared/Download/ModelHub.hpp"
#include "Sonavek/TTS/Supertonic3/Supertonic3Types.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace sonavek::Supertonic3ResourceDownloader {

using Path = std::filesystem::path;

/// The synthesis cache root + "Models", created when missing.
Path defaultCacheRoot();
/// `directory` (else `defaultCacheRoot()`) + the repository's cache folder.
Path modelFolder(const std::optional<Path>& directory);
/// The model folder, holding every file the variant needs; throws
/// Supertonic3Error downloadFailed.
Path ensureModels(const std::optional<Path>& directory, const std::optional<std::string>& veVariant,
                  const ModelHub::ProgressHandler& progressHandler = {});
/// The voice's style file, fetched alone when missing.
Path downloadVoiceStyle(Supertonic3Voice voice, const std::optional<Path>& directory,
                        const ModelHub::ProgressHandler& progressHandler = {});
Supertonic3VoiceStyle loadVoiceStyle(Supertonic3Voice voice, const std::optional<Path>& directory,
                                     const ModelHub::ProgressHandler& progressHandler = {});

}  // namespace sonavek::Supertonic3ResourceDownloader
