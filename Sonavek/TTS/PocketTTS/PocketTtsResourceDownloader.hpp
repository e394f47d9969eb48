#pragma once

// Makes the PocketTTS files present in the synthesis cache: a language
// pack (fetched whole, unneeded assets skipped, the other precision's step
// model pruned, an older pack's "bos_before_voice.bin" backfilled), the
// shared Mimi encoder and single voice prompts. Keeps no state: the files
// on disk are the whole state.

#include "Sonavek/Shared/Download/ModelHub.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsLanguage.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsModelPlacement.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsPrecision.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsVoiceData.hpp"

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace sonavek::PocketTtsResourceDownloader {

using Path = std::filesystem::path;

/// The repository folder: `directory` (else the synthesis cache root) +
/// "Models" + the repository's cache folder.
Path repositoryFolder(const std::optional<Path>& directory);
/// The language root (repository folder + "v2.1/<language>"), with every
/// required entry of the precision and placement present.
Path ensureModels(PocketTtsLanguage language, const std::optional<Path>& directory, PocketTtsPrecision precision,
                  PocketTtsModelPlacement placement, const ModelHub::ProgressHandler& progressHandler = {},
                  std::stop_token stop = {});
/// The Mimi encoder bundle "mimi_encoderv2.mlmodelc" of the repository folder.
Path ensureMimiEncoder(const std::optional<Path>& directory, std::stop_token stop = {});
/// The voice prompt `voice` (only its letters, numbers and "_" kept),
/// fetched when missing.
PocketTtsVoiceData ensureVoice(std::string_view voice, PocketTtsLanguage language, const Path& languageRoot,
                               std::stop_token stop = {});
/// True for the repository paths a pack download leaves out.
bool shouldSkipAsset(std::string_view repositoryPath);

}  // namespace sonavek::PocketTtsResourceDownloader
